// vx-bench-wakeup [rounds]: how long the transfer's worker takes to go on after the pen answers
// on the control point, in process. Measured on the pen's clock from the moment the pen hands a
// control point notification to its listener to the moment the worker's next write reaches
// the pen: an upper bound on the time to writeControlPoint's return, as it also holds the
// building and sending of that next write (a few microseconds).
#include "benchpen.h"
#include "benchstats.h"
#include "timedhub.h"
#include "transferrunner.h"
#include "wakeuptable.h"

#include "virtualpen/virtualpen.h"

#include <QCoreApplication>
#include <QTextStream>

#include <algorithm>

namespace {

struct Setting
{
    QString name;
    virtualpen::LinkModel model;
    QVector<double> wakeUps; // us
};

// For each notification, the first write the pen took after it; the last answer has none.
QVector<double> wakeUpsOf(const QVector<qint64> &notifications, const QVector<virtualpen::ReceivedWrite> &writes)
{
    QVector<qint64> arrivals;
    for (const virtualpen::ReceivedWrite &write : writes)
        arrivals.append(write.takenAt);
    QVector<double> wakeUps;
    for (const qint64 issuedAt : notifications) {
        const auto next = std::upper_bound(arrivals.begin(), arrivals.end(), issuedAt);
        if (next != arrivals.end())
            wakeUps.append(double(*next - issuedAt));
    }
    return wakeUps;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    Q_INIT_RESOURCE(vxfirmwareupdategui);
    const int rounds = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    QTextStream out(stdout);

    virtualpen::LinkModel instant;
    virtualpen::LinkModel answerLater;
    answerLater.answerLatencyMs = 1; // the worker is already waiting when the answer comes
    QVector<Setting> settings{{QStringLiteral("no link delays"), instant, {}},
                              {QStringLiteral("answer after 1 ms"), answerLater, {}}};

    out << "wake-up in process: pen issues a control point notification -> the worker's next write reaches the pen, "
        << rounds << " transfers per setting\n";
    for (int round = 0; round < rounds; ++round) {
        for (Setting &setting : settings) {
            virtualpen::PenConfig config;
            config.link = setting.model;
            BenchPen pen(config);
            if (!pen.startBootloader()) {
                out << setting.name << ": the bootloader did not come up\n";
                return 1;
            }
            const TransferRunner::Outcome outcome = TransferRunner::run([&pen] { return pen.pen().now(); }, BenchPen::bootloaderAddress);
            if (!outcome.completed) {
                out << setting.name << ": transfer failed: " << outcome.error << "\n";
                return 1;
            }
            setting.wakeUps += wakeUpsOf(pen.hub().notificationTimes(), pen.pen().receivedWrites());
        }
    }
    out << wakeuptable::header();
    bool met = true;
    for (const Setting &setting : settings) {
        met = met && benchstats::median(setting.wakeUps) < 1000;
        out << wakeuptable::row(setting.name, setting.wakeUps);
    }
    out << "wake-up goal (in-process median < 1000 us): " << (met ? "met" : "MISSED") << "\n";
    return 0;
}
