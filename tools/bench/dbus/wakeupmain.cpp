// vx-bench-wakeup-dbus <vx-virtual-pen> [rounds]: the notification wake-up over D-Bus. DfuDevice
// on its worker, through the BlueZ backend, updates vx-virtual-pen (no link delays) on a private
// bus, `rounds` whole transfers. The pen keeps a timing record, from which each wake-up is read
// on the pen's clock: from emitting a control point notification (PropertiesChanged of Value)
// to taking the next WriteValue. Between the two lie dbus-daemon and the utility, each way.
#include "penbusprocess.h"
#include "recordedwakeups.h"

#include "transferrunner.h"
#include "wakeuptable.h"

#include "platform/bluetoothledevice.h"
#include "platform/platform.h"
#include "virtualpen/penuuids.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

constexpr quint64 applicationAddress = Q_UINT64_C(0xC0FFEE000010);
constexpr quint64 bootloaderAddress = applicationAddress + 1;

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

    out << "wake-up over D-Bus: vx-virtual-pen emits a control point notification -> it takes the next WriteValue, "
        << rounds << " transfers through the BlueZ backend, on a private bus\n";
    out.flush();
    QElapsedTimer clock;
    clock.start();
    QString controlPoint;
    for (int round = 0; round < rounds; ++round) {
        if (!penBus.enterBootloader()) {
            out << "the pen did not come up in its bootloader\n";
            return 1;
        }
        // As the window runs it, its progress queued to this thread.
        const auto outcome = TransferRunner::run([&clock] { return clock.nsecsElapsed() / 1000; }, bootloaderAddress);
        if (!outcome.completed) {
            out << "the utility's transfer failed: " << outcome.error << "\n";
            return 1;
        }
        // The bootloader's GATT objects exist once a client has connected, and stay.
        if (controlPoint.isEmpty())
            controlPoint = penBus.characteristicPath(PenBusProcess::bootloaderPath(),
                                                      virtualpen::uuids::dfuControlPoint().toString(QUuid::WithoutBraces));
    }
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
    const RecordedWakeUps found = RecordedWakeUps::read(record, PenBusProcess::bootloaderPath(), controlPoint);
    if (!found.error.isEmpty() || found.wakeUpsUs.isEmpty()) {
        out << "no wake-up in the timing record " << found.error << "\n";
        return 1;
    }
    out << found.notifications << " answers, " << found.wakeUpsUs.size() << " followed by the next write";
    if (found.unreadableLines > 0)
        out << ", " << found.unreadableLines << " unreadable lines in the record";
    out << "\n" << wakeuptable::header() << wakeuptable::row(QStringLiteral("over D-Bus, no delays"), found.wakeUpsUs);
    return 0;
}
