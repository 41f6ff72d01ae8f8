// vx-bench-transfer [rounds]: the whole transfer of the embedded package to the in-process
// virtual pen under radio-like link models, against the least time the link model allows for
// the same writes and round trips. Rounds go through every link in turn, so drift on a shared
// machine touches all of them alike.
#include "benchpen.h"
#include "benchstats.h"
#include "linkfloor.h"
#include "transferrunner.h"

#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

#include <QCoreApplication>
#include <QFile>
#include <QMap>
#include <QPair>
#include <QStringList>
#include <QTextStream>

#include <sys/resource.h>


namespace {

struct Link
{
    QString name;
    virtualpen::LinkModel model;
    QVector<double> seconds, floorRatios, idealRatios, kilobytesPerSecond, slips;
    double floorSeconds = 0, idealSeconds = 0;
};

virtualpen::LinkModel radio(int intervalUs, int packetsPerEvent, int answerLatencyMs)
{
    virtualpen::LinkModel link;
    link.connectionIntervalUs = intervalUs;
    link.packetsPerEvent = packetsPerEvent;
    link.answerLatencyMs = answerLatencyMs;
    return link;
}

// The pen's record holds every write; the one descriptor write that switches notifications on
// comes first and is not recorded.
QVector<LinkFloor::Operation> operationsOf(const QVector<virtualpen::ReceivedWrite> &writes)
{
    QVector<LinkFloor::Operation> operations{LinkFloor::Operation::Request};
    for (const virtualpen::ReceivedWrite &write : writes) {
        const bool controlPoint = write.characteristic == virtualpen::uuids::dfuControlPoint();
        operations.append(controlPoint ? LinkFloor::Operation::AnsweredRequest : LinkFloor::Operation::Command);
    }
    return operations;
}

// Where the transfer lost events against the floor's client: for each write whose lag behind
// the floor grew, the kind of write before it and its own, with the time added.
struct Slips
{
    int count = 0;
    QMap<QString, QPair<int, qint64>> byTransition; // "answered request -> command": count, µs

    QString summary() const
    {
        QStringList parts;
        for (auto it = byTransition.cbegin(); it != byTransition.cend(); ++it)
            parts.append(QStringLiteral("%1: %2 (%3 ms)").arg(it.key()).arg(it.value().first).arg(double(it.value().second) / 1000, 0, 'f', 1));
        return parts.join(QStringLiteral("; "));
    }
};

QString kindOf(LinkFloor::Operation operation)
{
    switch (operation) {
    case LinkFloor::Operation::Request: return QStringLiteral("descriptor");
    case LinkFloor::Operation::AnsweredRequest: return QStringLiteral("request");
    case LinkFloor::Operation::Command: return QStringLiteral("packet");
    }
    return {};
}

Slips slipsOf(const QVector<virtualpen::ReceivedWrite> &writes, const QVector<LinkFloor::Operation> &operations,
              const QVector<qint64> &floorTakenAt)
{
    Slips slips;
    qint64 lag = 0;
    for (int i = 0; i < writes.size() && i + 1 < floorTakenAt.size(); ++i) {
        const qint64 now = writes.at(i).takenAt - floorTakenAt.at(i + 1);
        if (now > lag) {
            ++slips.count;
            auto &entry = slips.byTransition[kindOf(operations.at(i)) + QStringLiteral(" -> ") + kindOf(operations.at(i + 1))];
            ++entry.first;
            entry.second += now - lag;
        }
        lag = now;
    }
    return slips;
}

// CPU time of the whole process (worker, pen, event and main threads), in milliseconds.
double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    Q_INIT_RESOURCE(vxfirmwareupdategui);
    const int rounds = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;
    const qint64 imageBytes = QFile(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/Nibox-Ori.bin")).size();

    QVector<Link> links{
        {QStringLiteral("7.5 ms, 4 per event, answer 3 ms"), radio(7500, 4, 3), {}, {}, {}, {}, {}},
        {QStringLiteral("7.5 ms, 6 per event, answer 3 ms"), radio(7500, 6, 3), {}, {}, {}, {}, {}},
        {QStringLiteral("15 ms, 4 per event, answer 3 ms"), radio(15000, 4, 3), {}, {}, {}, {}, {}},
        {QStringLiteral("15 ms, 6 per event, answer 3 ms"), radio(15000, 6, 3), {}, {}, {}, {}, {}},
        {QStringLiteral("7.5 ms, 6 per event, answer 10 ms"), radio(7500, 6, 10), {}, {}, {}, {}, {}},
    };

    out() << "transfer: the embedded package (image " << imageBytes << " bytes) to the in-process pen, "
          << rounds << " round(s)\n";
    out() << "floor: the pen's LinkSchedule replayed over the same writes (the restart command's event taken,\n"
             "       the descriptor write, then every write the pen recorded), each call returning when the\n"
             "       model lets it; 'floor' for a client that reacts in more than 0 and less than one\n"
             "       interval, 'ideal' for one that reacts in 0 us\n";
    out() << "load average at the start: " << loadAverage() << "\n";
    out().flush();
    for (int round = 1; round <= rounds; ++round) {
        for (Link &link : links) {
            virtualpen::PenConfig config;
            config.link = link.model;
            BenchPen pen(config);
            if (!pen.startBootloader()) {
                out() << "  " << link.name << ": the bootloader did not come up\n";
                return 1;
            }
            const double cpuBefore = processCpuMs();
            const TransferRunner::Outcome outcome = TransferRunner::run([&pen] { return pen.pen().now(); }, BenchPen::bootloaderAddress);
            const double cpuMs = processCpuMs() - cpuBefore;
            if (!outcome.completed) {
                out() << "  " << link.name << ": transfer failed: " << outcome.error << "\n";
                return 1;
            }
            const QVector<virtualpen::ReceivedWrite> writes = pen.pen().receivedWrites();
            const auto operations = operationsOf(writes);
            const auto floor = LinkFloor::replay(link.model, pen.restartCommandEvent(), outcome.startedAt, operations, 1);
            const auto ideal = LinkFloor::replay(link.model, pen.restartCommandEvent(), outcome.startedAt, operations, 0);
            const double seconds = double(outcome.endedAt - outcome.startedAt) / 1e6;
            link.floorSeconds = double(floor.endsAt - outcome.startedAt) / 1e6;
            link.idealSeconds = double(ideal.endsAt - outcome.startedAt) / 1e6;
            link.seconds.append(seconds);
            link.floorRatios.append(seconds / link.floorSeconds);
            link.idealRatios.append(seconds / link.idealSeconds);
            link.kilobytesPerSecond.append(double(imageBytes) / seconds / 1000);
            const Slips slips = slipsOf(writes, operations, floor.takenAt);
            link.slips.append(slips.count);
            out() << QStringLiteral("  round %1, %2: %3 s, floor %4 s (x%5), ideal %6 s (x%7), %8 writes, %9 late, cpu %10 ms\n")
                         .arg(round)
                         .arg(link.name)
                         .arg(seconds, 0, 'f', 3)
                         .arg(link.floorSeconds, 0, 'f', 3)
                         .arg(link.floorRatios.last(), 0, 'f', 3)
                         .arg(link.idealSeconds, 0, 'f', 3)
                         .arg(link.idealRatios.last(), 0, 'f', 3)
                         .arg(operations.size())
                         .arg(link.slips.last())
                         .arg(cpuMs, 0, 'f', 0);
            if (slips.count > 0)
                out() << "    events lost, by the writes they fell between: " << slips.summary() << "\n";
            out().flush();
        }
    }

    out() << "\nlink                               time s                  x floor (goal <= 1.05)  x ideal   image kB/s\n";
    bool met = true;
    for (const Link &link : links) {
        met = met && benchstats::median(link.floorRatios) <= 1.05;
        out() << QStringLiteral("%1 %2 %3 %4 %5\n")
                     .arg(link.name, -34)
                     .arg(benchstats::spread(link.seconds, 3), -23)
                     .arg(benchstats::spread(link.floorRatios, 3), -23)
                     .arg(benchstats::median(link.idealRatios), -9, 'f', 3)
                     .arg(benchstats::spread(link.kilobytesPerSecond, 2));
    }
    out() << "load average at the end: " << loadAverage() << "\n";
    out() << "transfer goal (median x floor <= 1.05 on every link): " << (met ? "met" : "MISSED") << "\n";
    return 0;
}
