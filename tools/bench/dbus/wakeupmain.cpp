// vx-bench-wakeup-dbus <vx-virtual-pen> [rounds]: the notification wake-up over D-Bus. DfuDevice
// on its worker, through the BlueZ backend, updates vx-virtual-pen (no link delays) on a private
// bus, `rounds` whole transfers; the pen keeps a timing record, from which each wake-up is read
// on the pen's clock: from emitting a control point notification (PropertiesChanged of Value)
// to taking the next WriteValue. Between the two lie dbus-daemon and the utility, each way.
// For reference, each transfer of the utility takes turns with one of the bare client (plain
// QDBusMessages on the thread that receives the signals), timed in the same record.
#include "bareclient.h"
#include "penbusprocess.h"
#include "recordedwakeups.h"

#include "benchstats.h"
#include "transferrunner.h"
#include "wakeuptable.h"

#include "platform/bluetoothledevice.h"
#include "platform/platform.h"
#include "virtualpen/penuuids.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <iterator>

namespace {

constexpr quint64 applicationAddress = Q_UINT64_C(0xC0FFEE000010);
constexpr quint64 bootloaderAddress = applicationAddress + 1;

QByteArray embedded(const QString &name)
{
    QFile file(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    Q_INIT_RESOURCE(vxfirmwareupdategui);
    QTextStream out(stdout);
    if (argc < 2) {
        out << "usage: vx-bench-wakeup-dbus <vx-virtual-pen> [rounds]\n";
        return 2;
    }
    const int rounds = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 10;

    QTemporaryDir folder;
    const QString record = folder.filePath(QStringLiteral("timing-record"));
    PenBusProcess penBus;
    if (!folder.isValid() || !penBus.start(QString::fromLocal8Bit(argv[1]), {QStringLiteral("--timing-record"), record})) {
        out << "cannot start dbus-daemon and vx-virtual-pen with a timing record\n";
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

    out << "wake-up over D-Bus: vx-virtual-pen emits a control point notification -> it takes the next WriteValue, "
        << rounds << " transfers through the BlueZ backend taking turns with " << rounds
        << " of a bare client, on a private bus\n";
    out.flush();
    QElapsedTimer clock;
    clock.start();
    QString controlPoint;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if (!penBus.enterBootloader()) {
                out << "the pen did not come up in its bootloader\n";
                return 1;
            }
            // The order turns every round.
            if ((turn + round) % 2 == 0) {
                // As the window runs it, its progress queued to this thread.
                const auto outcome = TransferRunner::run([&clock] { return clock.nsecsElapsed() / 1000; },
                                                         bootloaderAddress);
                if (!outcome.completed) {
                    out << "the utility's transfer failed: " << outcome.error << "\n";
                    return 1;
                }
            } else {
                const QString failure = bare.update(PenBusProcess::bootloaderPath(), initPacket, image);
                if (!failure.isEmpty()) {
                    out << "the bare client's transfer failed: " << failure << "\n";
                    return 1;
                }
            }
            // The bootloader's GATT objects exist once a client has connected, and stay.
            if (controlPoint.isEmpty())
                controlPoint = penBus.characteristicPath(PenBusProcess::bootloaderPath(),
                                                          virtualpen::uuids::dfuControlPoint().toString(QUuid::WithoutBraces));
        }
    }
    const QString bareName = bare.uniqueName();
    platform::uninitialize();
    // The record is complete once the pen has stopped.
    if (!penBus.stopPen()) {
        out << "vx-virtual-pen did not stop cleanly\n";
        return 1;
    }
    if (controlPoint.isEmpty()) {
        out << "the bootloader has no control point on the bus\n";
        return 1;
    }
    RecordedWakeUps found = RecordedWakeUps::read(record, PenBusProcess::bootloaderPath(), controlPoint);
    const QVector<double> bareWakeUps = found.byWriter.take(bareName);
    QVector<double> utilityWakeUps; // one writer unless the backend had to open its connection again
    for (const QVector<double> &wakeUps : qAsConst(found.byWriter))
        std::copy(wakeUps.cbegin(), wakeUps.cend(), std::back_inserter(utilityWakeUps));
    if (!found.error.isEmpty() || utilityWakeUps.isEmpty() || bareWakeUps.isEmpty()) {
        out << "no wake-ups in the timing record " << found.error << "\n";
        return 1;
    }
    out << found.notifications << " answers, " << utilityWakeUps.size() + bareWakeUps.size()
        << " followed by the next write";
    if (found.unreadableLines > 0)
        out << ", " << found.unreadableLines << " unreadable lines in the record";
    out << "\n"
        << wakeuptable::header() << wakeuptable::row(QStringLiteral("utility over D-Bus"), utilityWakeUps)
        << wakeuptable::row(QStringLiteral("bare client over D-Bus"), bareWakeUps);
    out << QStringLiteral("utility / bare client, median: %1\n")
               .arg(benchstats::median(utilityWakeUps) / benchstats::median(bareWakeUps), 0, 'f', 2);
    return 0;
}
