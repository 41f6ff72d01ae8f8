// vx-bench-dbus <vx-virtual-pen> [pairs]: the whole transfer through the BlueZ backend to
// vx-virtual-pen (no link delays) on a private bus, against a bare client that puts the same
// D-Bus messages on the bus with plain QDBusMessages. The two take turns, each on a pen freshly
// brought into its bootloader, after one pair not counted; the figure is the median of the
// per-pair ratios, with the CPU time of this process and of the pen beside the wall time.
//
// Run under callgrind (tools/bench/run does) it counts instead of timing: each transfer of the
// utility, of the utility with nobody taking its progress reports and of the bare client is
// dumped on its own, labelled with its side, so the instructions of each can be compared free
// of the machine's noise.
#include "penbusprocess.h"
#include "siderunner.h"

#include "benchstats.h"

#include "platform/bluetoothledevice.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define VX_ON_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define VX_ON_VALGRIND false
#endif

namespace {

constexpr quint64 applicationAddress = Q_UINT64_C(0xC0FFEE000010);

// The machine's load over the last minute, five and fifteen minutes, as /proc/loadavg has it.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Under callgrind: `rounds` transfers of each side, turn about, each dumped on its own.
int count(SideRunner &bench, int rounds, QTextStream &out)
{
    const Side sides[] = {Side::Utility, Side::Quiet, Side::Bare};
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            const Side side = sides[(turn + round) % 3];
            if (!bench.transfer(side))
                return 1;
            out << "  counted: " << labelOf(side) << "\n";
            out.flush();
        }
    }
    return 0;
}

int time(SideRunner &bench, int pairs, QTextStream &out)
{
    out << "D-Bus path: the whole transfer to vx-virtual-pen (no link delays) on a private bus, " << pairs
        << " alternating pairs after one not counted; load average " << loadAverage() << "\n";
    out.flush();
    Samples utility, client;
    QVector<double> wallRatios, cpuRatios;
    for (int round = 0; round <= pairs; ++round) {
        // The order turns every pair, so neither side always runs on a pen just restarted
        // after the other's transfer.
        const bool utilityFirst = round % 2 == 0;
        std::optional<Sample> ours, theirs;
        for (int turn = 0; turn < 2; ++turn) {
            if (utilityFirst == (turn == 0)) {
                if (!(ours = bench.transfer(Side::Utility)))
                    return 1;
            } else if (!(theirs = bench.transfer(Side::Bare))) {
                return 1;
            }
        }
        if (round == 0)
            continue; // the warm-up pair: first connections, first page faults
        utility.append(*ours);
        client.append(*theirs);
        wallRatios.append(ours->wallMs / theirs->wallMs);
        cpuRatios.append(ours->cpuMs / theirs->cpuMs);
        out << QStringLiteral("  pair %1: utility %2 ms (CPU %3), bare client %4 ms (CPU %5), x%6\n")
                   .arg(round)
                   .arg(ours->wallMs, 0, 'f', 1)
                   .arg(ours->cpuMs, 0, 'f', 1)
                   .arg(theirs->wallMs, 0, 'f', 1)
                   .arg(theirs->cpuMs, 0, 'f', 1)
                   .arg(wallRatios.last(), 0, 'f', 3);
        out.flush();
    }
    using benchstats::spread;
    const auto quartiles = [](const QVector<double> &values) {
        return QStringLiteral("%1..%2")
            .arg(benchstats::percentile(values, 0.25), 0, 'f', 3)
            .arg(benchstats::percentile(values, 0.75), 0, 'f', 3);
    };
    out << "                         utility                bare client\n";
    out << QStringLiteral("wall time, ms            %1 %2\n").arg(spread(utility.wallMs, 1), -22).arg(spread(client.wallMs, 1));
    out << QStringLiteral("CPU time here, ms        %1 %2\n").arg(spread(utility.cpuMs, 1), -22).arg(spread(client.cpuMs, 1));
    out << QStringLiteral("  of it in the kernel     %1 %2\n")
               .arg(spread(utility.systemMs, 1), -22)
               .arg(spread(client.systemMs, 1));
    out << QStringLiteral("threads put to sleep     %1 %2\n")
               .arg(spread(utility.switches, 0), -22)
               .arg(spread(client.switches, 0));
    out << QStringLiteral("CPU time of the pen, ms  %1 %2\n")
               .arg(spread(utility.penCpuMs, 1), -22)
               .arg(spread(client.penCpuMs, 1));
    out << "utility / bare client, wall time: " << spread(wallRatios, 3) << ", middle half " << quartiles(wallRatios)
        << "\n";
    out << "utility / bare client, CPU time here: " << spread(cpuRatios, 3) << ", middle half " << quartiles(cpuRatios)
        << "\n";
    out << "load average at the end " << loadAverage() << "\n";
    out << "D-Bus goal (median wall time ratio <= 1.2): " << (benchstats::median(wallRatios) <= 1.2 ? "met" : "MISSED")
        << "\n";
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    Q_INIT_RESOURCE(vxfirmwareupdategui);
    QTextStream out(stdout);
    if (argc < 2) {
        out << "usage: vx-bench-dbus <vx-virtual-pen> [pairs]\n";
        return 2;
    }
    const int rounds = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;

    PenBusProcess penBus;
    if (!penBus.start(QString::fromLocal8Bit(argv[1]))) {
        out << "cannot start dbus-daemon and vx-virtual-pen\n";
        return 1;
    }
    // The backend finds its "system bus" here; the connection opens now, as the window's
    // watcher opens it long before a transfer.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", penBus.address().toLocal8Bit());
    if (!platform::initialize()) {
        out << "the platform layer does not start\n";
        return 1;
    }
    platform::BluetoothLEDevice::fromBluetoothAddress(applicationAddress);
    int status = 0;
    {
        SideRunner bench(penBus, out);
        status = VX_ON_VALGRIND ? count(bench, rounds, out) : time(bench, rounds, out);
    }
    platform::uninitialize();
    return status;
}
