/*
 * Runs one whole transfer of a chosen side and measures it. This process's resource usage and the
 * pen's CPU time from /proc are read before and after, and the differences make the sample.
 * Callgrind counters are zeroed at the start and dumped under the side's label. The constructor
 * loads the init packet and image from Qt resources once and starts the single clock that every
 * transfer reads.
 */
#include "siderunner.h"

#include "penbusprocess.h"

#include "transferrunner.h"

#include <QFile>
#include <QTextStream>

#include <sys/resource.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VX_COUNT_FROM_HERE() CALLGRIND_ZERO_STATS
#define VX_COUNTED_AS(label) CALLGRIND_DUMP_STATS_AT(label)
#else
#define VX_COUNT_FROM_HERE()
// Without the valgrind header the label is still evaluated and discarded, so both branches take
// the same argument.
#define VX_COUNTED_AS(label) static_cast<void>(label)
#endif

namespace {

constexpr quint64 bootloaderAddress = Q_UINT64_C(0xC0FFEE000011);

// What this process (all its threads) has used so far.
struct Usage
{
    double userMs = 0, systemMs = 0;
    long switches = 0; // voluntary: each time one of its threads went to sleep waiting
};

Usage processUsage()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds become milliseconds: 2 s and 500000 us give 2500 ms. ru_nvcsw
    // counts only voluntary switches.
    return {double(usage.ru_utime.tv_sec) * 1000 + double(usage.ru_utime.tv_usec) / 1000,
            double(usage.ru_stime.tv_sec) * 1000 + double(usage.ru_stime.tv_usec) / 1000, usage.ru_nvcsw};
}

// CPU time of another process (the pen), from /proc, in milliseconds.
double otherCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // Gives 0 when the pen's stat file cannot be opened.
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QString text = QString::fromLatin1(stat.readAll());
    // The command in parentheses may hold spaces, so splitting starts two characters past the last
    // ')'. A missing field reads as an empty string and so as 0. Ticks become ms: 250 ticks at 100
    // per second give 2500 ms.
    const QStringList fields = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) * 1000 / double(sysconf(_SC_CLK_TCK));
}

QByteArray embedded(const QString &name)
{
    QFile file(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/") + name);
    // An empty array when the resource is absent.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

const char *labelOf(Side side)
{
    switch (side) {
    case Side::Utility:
        return "utility";
    case Side::Quiet:
        return "no-progress-receiver";
    case Side::Bare:
        return "bare-client";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

void Samples::append(const Sample &sample)
{
    wallMs.append(sample.wallMs);
    cpuMs.append(sample.cpuMs);
    systemMs.append(sample.systemMs);
    switches.append(sample.switches);
    penCpuMs.append(sample.penCpuMs);
}

SideRunner::SideRunner(PenBusProcess &pens, QTextStream &output)
    : penBus(pens), out(output), bare(pens.address()), initPacket(embedded(QStringLiteral("Nibox-Ori.dat"))),
      image(embedded(QStringLiteral("Nibox-Ori.bin")))
{
    // One clock serves every transfer; only differences of its readings are used.
    clock.start();
}

std::optional<Sample> SideRunner::transfer(Side side)
{
    // The bootloader is entered before the `before` figures are taken, so its cost stays out of
    // the sample.
    if (!penBus.enterBootloader()) {
        out << "the pen did not come up in its bootloader\n";
        return std::nullopt;
    }
    Sample sample;
    const Usage before = processUsage();
    const double penBefore = otherCpuMs(penBus.penPid());
    VX_COUNT_FROM_HERE();
    if (side == Side::Bare) {
        const qint64 startedAt = clock.nsecsElapsed();
        const QString failure = bare.update(PenBusProcess::bootloaderPath(), initPacket, image);
        // Nanoseconds to ms: 1,250,000,000 ns give 1250 ms.
        sample.wallMs = double(clock.nsecsElapsed() - startedAt) / 1e6;
        if (!failure.isEmpty()) {
            out << "the bare client's transfer failed: " << failure << "\n";
            return std::nullopt;
        }
    } else {
        // The lambda hands out microseconds, so the outcome's times are in us and are divided by
        // 1000 below. The third argument is true only for Side::Utility, which is all that sets it
        // apart from Side::Quiet here.
        const auto outcome = TransferRunner::run([this] { return clock.nsecsElapsed() / 1000; }, bootloaderAddress,
                                                 side == Side::Utility);
        sample.wallMs = double(outcome.endedAt - outcome.startedAt) / 1000;
        if (!outcome.completed) {
            // A failed transfer returns before VX_COUNTED_AS, so it leaves no callgrind dump.
            out << "the utility's transfer failed: " << outcome.error << "\n";
            return std::nullopt;
        }
    }
    // Dumped before the usage is read again, so the dump covers only the transfer.
    VX_COUNTED_AS(labelOf(side));
    const Usage after = processUsage();
    sample.userMs = after.userMs - before.userMs;
    sample.systemMs = after.systemMs - before.systemMs;
    sample.cpuMs = sample.userMs + sample.systemMs;
    // Kept as a double to fit the Samples vectors.
    sample.switches = double(after.switches - before.switches);
    sample.penCpuMs = otherCpuMs(penBus.penPid()) - penBefore;
    return sample;
}
