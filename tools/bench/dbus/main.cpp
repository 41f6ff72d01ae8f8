// vx-bench-dbus <vx-virtual-pen> [rounds]: the whole transfer through the BlueZ backend to
// vx-virtual-pen (no link delays) on a private bus, against a bare client that puts the same
// D-Bus messages on the bus with plain QDBusMessages. The two take turns, each on a pen freshly
// brought into its bootloader; the wall time of each and the CPU time this process spent on it.
#include "bareclient.h"
#include "penbusprocess.h"

#include "benchstats.h"
#include "transferrunner.h"

#include "platform/bluetoothledevice.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr quint64 applicationAddress = Q_UINT64_C(0xC0FFEE000010);
constexpr quint64 bootloaderAddress = applicationAddress + 1;

double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// CPU time of another process (the pen, the bus), from /proc, in milliseconds.
double otherCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QString text = QString::fromLatin1(stat.readAll());
    const QStringList fields = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) * 1000 / double(sysconf(_SC_CLK_TCK));
}

QByteArray embedded(const QString &name)
{
    QFile file(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Side
{
    QVector<double> wallMs, cpuMs, penCpuMs;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    Q_INIT_RESOURCE(vxfirmwareupdategui);
    QTextStream out(stdout);
    if (argc < 2) {
        out << "usage: vx-bench-dbus <vx-virtual-pen> [rounds]\n";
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
    BareClient bare(penBus.address());
    const QByteArray initPacket = embedded(QStringLiteral("Nibox-Ori.dat"));
    const QByteArray image = embedded(QStringLiteral("Nibox-Ori.bin"));

    out << "D-Bus path: the whole transfer to vx-virtual-pen (no link delays) on a private bus, " << rounds
        << " alternating pairs\n";
    out.flush();
    Side utility, quiet, client;
    QVector<double> ratios, quietRatios;
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < rounds; ++round) {
        double utilityMs = 0, quietMs = 0, bareMs = 0;
        for (int turn = 0; turn < 3; ++turn) {
            // 0: the utility as the window runs it; 1: the same with nobody taking its progress
            // reports; 2: the bare client. The order turns every round.
            const int which = (turn + round) % 3;
            const bool utilityTurn = which != 2;
            if (!penBus.enterBootloader()) {
                out << "the pen did not come up in its bootloader\n";
                return 1;
            }
            const double cpuBefore = processCpuMs();
            const double penBefore = otherCpuMs(penBus.penPid());
            if (utilityTurn) {
                const auto outcome = TransferRunner::run([&clock] { return clock.nsecsElapsed() / 1000; },
                                                         bootloaderAddress, which == 0);
                if (!outcome.completed) {
                    out << "the utility's transfer failed: " << outcome.error << "\n";
                    return 1;
                }
                const double ms = double(outcome.endedAt - outcome.startedAt) / 1000;
                (which == 0 ? utilityMs : quietMs) = ms;
                Side &side = which == 0 ? utility : quiet;
                side.wallMs.append(ms);
                side.cpuMs.append(processCpuMs() - cpuBefore);
                side.penCpuMs.append(otherCpuMs(penBus.penPid()) - penBefore);
            } else {
                const qint64 startedAt = clock.nsecsElapsed();
                const QString failure = bare.update(PenBusProcess::bootloaderPath(), initPacket, image);
                if (!failure.isEmpty()) {
                    out << "the bare client's transfer failed: " << failure << "\n";
                    return 1;
                }
                bareMs = double(clock.nsecsElapsed() - startedAt) / 1e6;
                client.wallMs.append(bareMs);
                client.cpuMs.append(processCpuMs() - cpuBefore);
                client.penCpuMs.append(otherCpuMs(penBus.penPid()) - penBefore);
            }
        }
        ratios.append(utilityMs / bareMs);
        quietRatios.append(quietMs / bareMs);
        out << QStringLiteral("  round %1: utility %2 ms, without progress receiver %3 ms, bare client %4 ms, x%5\n")
                   .arg(round + 1)
                   .arg(utilityMs, 0, 'f', 1)
                   .arg(quietMs, 0, 'f', 1)
                   .arg(bareMs, 0, 'f', 1)
                   .arg(ratios.last(), 0, 'f', 3);
        out.flush();
    }
    using benchstats::spread;
    out << "                         utility                no progress receiver   bare client\n";
    out << QStringLiteral("wall time, ms            %1 %2 %3\n")
               .arg(spread(utility.wallMs, 1), -22).arg(spread(quiet.wallMs, 1), -22).arg(spread(client.wallMs, 1));
    out << QStringLiteral("CPU time here, ms        %1 %2 %3\n")
               .arg(spread(utility.cpuMs, 1), -22).arg(spread(quiet.cpuMs, 1), -22).arg(spread(client.cpuMs, 1));
    out << QStringLiteral("CPU time of the pen, ms  %1 %2 %3\n")
               .arg(spread(utility.penCpuMs, 1), -22).arg(spread(quiet.penCpuMs, 1), -22).arg(spread(client.penCpuMs, 1));
    out << "utility / bare client wall time: " << spread(ratios, 3) << "\n";
    out << "without progress receiver / bare client: " << spread(quietRatios, 3) << "\n";
    out << "D-Bus goal (median wall time ratio <= 1.2): " << (benchstats::median(ratios) <= 1.2 ? "met" : "MISSED") << "\n";
    platform::uninitialize();
    return 0;
}
