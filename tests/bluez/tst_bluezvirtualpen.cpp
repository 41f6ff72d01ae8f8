// The BlueZ backend against vx-virtual-pen on a private bus: the pen as the utility meets it
// (discovery, version, restart into the bootloader, the DFU control point's notifications),
// releasing a device, and the pen's program going away.
#include "platformdfuclient.h"
#include "privatebus.h"
#include "timescale.h"

#include "platform/bluetoothledevice.h"
#include "platform/bluez/bluezbackend.h"
#include "platform/deviceinformation.h"
#include "platform/deviceproperties.h"
#include "platform/devicewatcher.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattcharacteristicsresult.h"
#include "platform/gattdeviceservice.h"
#include "platform/gattdeviceservicesresult.h"
#include "platform/gattreadresult.h"
#include "platform/gattvaluechangedeventargs.h"
#include "platform/platform.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <atomic>

using Status = platform::GattCommunicationStatus;
// Registering the enum lets it serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(platform::GattCommunicationStatus)

namespace {

constexpr quint64 penAddress = Q_UINT64_C(0xC0FFEE000010);
// After the restart the bootloader shows up as its own device one address higher,
// C0:FF:EE:00:00:11.
constexpr quint64 bootloaderAddress = penAddress + 1;
// The UUIDs are written in the braced lower-case form that characteristicOf compares against
// platform::uuidText.
const QString pnpService = QStringLiteral("{0000180a-0000-1000-8000-00805f9b34fb}");
const QString pnpCharacteristic = QStringLiteral("{00002a50-0000-1000-8000-00805f9b34fb}");
const QString penService = QStringLiteral("{00001523-2012-efde-1523-785feabcd123}");
const QString penCommand = QStringLiteral("{00001524-2012-efde-1523-785feabcd123}");
const QString dfuService = QStringLiteral("{0000fe59-0000-1000-8000-00805f9b34fb}");
const QString dfuControlPoint = QStringLiteral("{8ec90001-f315-4f60-9fb8-838830daea50}");

// Declared ahead because firmwareVersion uses it before its definition.
std::shared_ptr<platform::GattCharacteristic> characteristicOf(quint64 address, const QString &service,
                                                               const QString &characteristic);

// Reads a firmware file from the Qt resource registered in initTestCase. A missing file gives an
// empty array, which wholeUpdateThroughBluez rejects before it starts.
QByteArray embedded(const QString &name)
{
    QFile file(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns -1 on any failure so that QTRY_COMPARE can keep polling while the pen restarts. The
// value must be exactly 7 bytes, and bytes 5 and 6 hold the version, low byte first.
int firmwareVersion()
{
    const auto pnp = characteristicOf(penAddress, pnpService, pnpCharacteristic);
    const auto read = pnp ? pnp->readValue() : nullptr;
    if (!read || read->status != Status::Success || read->value.size() != 7)
        return -1;
    // The shift binds tighter than the OR, so byte 6 becomes the high byte: bytes 0x50 and 0x00
    // give 80, and 0x64 and 0x00 give 100.
    return quint8(read->value.at(5)) | quint8(read->value.at(6)) << 8;
}

// Each call looks the device up afresh and walks its services for the first characteristic whose
// UUID text matches. It returns nullptr if the device is unknown, the service query did not
// succeed or nothing matches, which lets callers retry it inside QTRY.
std::shared_ptr<platform::GattCharacteristic> characteristicOf(quint64 address, const QString &service,
                                                               const QString &characteristic)
{
    const auto device = platform::BluetoothLEDevice::fromBluetoothAddress(address);
    const auto services = device ? device->getGattServices() : nullptr;
    if (!services || services->status != Status::Success)
        return nullptr;
    for (const auto &candidate : services->services) {
        if (platform::uuidText(candidate->uuid()) != service)
            continue;
        const auto result = candidate->getCharacteristics();
        // A null characteristics result is walked as an empty list instead of being dereferenced.
        for (const auto &found : result ? result->characteristics : decltype(result->characteristics){}) {
            if (platform::uuidText(found->uuid()) == characteristic)
                return found;
        }
    }
    return nullptr;
}

} // namespace

// init gives every test its own private bus, virtual pen process and BlueZ backend, and cleanup
// removes them, so a pen restarted or killed in one test never reaches the next.
class TestBluezVirtualPen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void watcherFindsThePen();
    void versionRead();
    void bootloaderSwitchAndControlPointNotifications();
    void releasingTheDeviceDisconnectsIt();
    void wholeUpdateThroughBluez();
    void failuresAsTheUtilityMeetsThem_data();
    void failuresAsTheUtilityMeetsThem();
    void penProgramGoingAwayAbortsAndFailsCalls();

private:
    // Reads the Connected property straight from the bus, past the backend, to see what the daemon
    // believes about the link.
    bool deviceConnected(const QString &addressText);

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<QProcess> pen;
};

// The resource must be registered before embedded() can open the firmware files.
void TestBluezVirtualPen::initTestCase()
{
    Q_INIT_RESOURCE(vxfirmwareupdategui);
    QVERIFY(platform::initialize());
}

// The order matters: bus, then the pen on that bus, then a wait until org.bluez is registered, and
// only then the backend, so the backend only ever meets a pen that already serves its name.
void TestBluezVirtualPen::init()
{
    bus = std::make_unique<PrivateBus>();
    QVERIFY2(bus->start(), qPrintable(bus->errorText()));
    pen = std::make_unique<QProcess>();
    pen->setProgram(QStringLiteral(VX_VIRTUAL_PEN));
    pen->setArguments({QStringLiteral("--bus"), bus->address()});
    pen->setStandardOutputFile(QProcess::nullDevice());
    pen->start();
    QVERIFY(pen->waitForStarted(scaledBoundMs(5000)));
    QDBusConnection probe = QDBusConnection::connectToBus(bus->address(), QStringLiteral("probe"));
    QTRY_VERIFY_WITH_TIMEOUT(probe.interface()->isServiceRegistered(QStringLiteral("org.bluez")),
                             scaledBoundMs(10000));
    // The named probe connection is dropped so that deviceConnected can open one under the same
    // name later.
    QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
    platform::installBackend(std::make_shared<platform::bluez::BluezBackend>(bus->address()));
}

void TestBluezVirtualPen::cleanup()
{
    // The backend is removed first, then the pen is stopped, and only then is the bus torn down.
    platform::installBackend(nullptr);
    if (pen) {
        pen->terminate();
        // If terminate is ignored within the bound, kill follows, and the second wait reaps the
        // process either way.
        if (!pen->waitForFinished(scaledBoundMs(5000)))
            pen->kill();
        pen->waitForFinished(scaledBoundMs(5000));
    }
    pen.reset();
    bus.reset();
}

void TestBluezVirtualPen::cleanupTestCase()
{
    platform::uninitialize();
}

// The object path is built from the address text, with colons turned into underscores:
// "C0:FF:EE:00:00:10" gives /org/bluez/hci0/dev_C0_FF_EE_00_00_10. An error reply, a timeout or
// empty arguments all count as not connected.
bool TestBluezVirtualPen::deviceConnected(const QString &addressText)
{
    QDBusConnection probe = QDBusConnection::connectToBus(bus->address(), QStringLiteral("probe"));
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.bluez"), QStringLiteral("/org/bluez/hci0/dev_") + QString(addressText).replace(':', '_'),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({QStringLiteral("org.bluez.Device1"), QStringLiteral("Connected")});
    const QDBusMessage reply = probe.call(get, QDBus::Block, scaledBoundMs(2000));
    QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

// The Added callback may run off the test thread, so the list is guarded by a mutex and the
// completion flag is atomic. Each entry reads "name address paired", with the address lower-cased
// for comparison.
void TestBluezVirtualPen::watcherFindsThePen()
{
    const auto watcher = platform::DeviceInformation::createWatcher(
        QString(), {platform::DeviceProperty::DeviceAddress, platform::DeviceProperty::IsPaired},
        platform::DeviceInformationKind::AssociationEndpoint);
    QMutex mutex;
    QStringList seen;
    std::atomic<bool> completed{false};
    const auto added = watcher->addAdded([&](auto &, const platform::DeviceInformation &info) {
        QMutexLocker lock(&mutex);
        seen << QStringLiteral("%1 %2 %3").arg(info.name,
                                               info.properties.value(platform::DeviceProperty::DeviceAddress).toString().toLower(),
                                               platform::propertyText(info.properties.value(platform::DeviceProperty::IsPaired)));
    });
    const auto done = watcher->addEnumerationCompleted([&](auto &) { completed = true; });
    QVERIFY(watcher->start());
    QTRY_VERIFY_WITH_TIMEOUT(completed, scaledBoundMs(5000));
    {
        QMutexLocker lock(&mutex);
        QVERIFY2(seen.contains(QStringLiteral("VX Zaro Pen c0:ff:ee:00:00:10 true")), qPrintable(seen.join(", ")));
    }
    // The watcher is stopped and both handlers removed by their tokens before the captured locals
    // go out of scope.
    QVERIFY(watcher->stop());
    watcher->removeAdded(added);
    watcher->removeEnumerationCompleted(done);
}

void TestBluezVirtualPen::versionRead()
{
    const auto pnp = characteristicOf(penAddress, pnpService, pnpCharacteristic);
    QVERIFY(pnp);
    const auto read = pnp->readValue();
    QVERIFY(read);
    QCOMPARE(read->status, Status::Success);
    QCOMPARE(read->value.size(), 7);
    QCOMPARE(quint8(read->value.at(5)) | quint8(read->value.at(6)) << 8, 80);
}

// Writing one zero byte to the pen's command characteristic restarts it as the bootloader. The
// watcher must already be running, because the bootloader is only found by discovery.
void TestBluezVirtualPen::bootloaderSwitchAndControlPointNotifications()
{
    const auto watcher = platform::DeviceInformation::createWatcher(
        QString(), {platform::DeviceProperty::DeviceAddress}, platform::DeviceInformationKind::AssociationEndpoint);
    std::atomic<bool> bootloaderSeen{false};
    const auto added = watcher->addAdded([&](auto &, const platform::DeviceInformation &info) {
        if (info.name == QLatin1String("CalvoraOTA"))
            bootloaderSeen = true;
    });
    QVERIFY(watcher->start());
    {
        // The block ends the command handle's life before the bootloader is looked up.
        const auto command = characteristicOf(penAddress, penService, penCommand);
        QVERIFY(command);
        QCOMPARE(command->writeValue(QByteArray(1, '\0'), platform::GattWriteOption::WriteWithoutResponse),
                 Status::Success);
    }
    QTRY_VERIFY_WITH_TIMEOUT(bootloaderSeen, scaledBoundMs(10000));

    const auto controlPoint = characteristicOf(bootloaderAddress, dfuService, dfuControlPoint);
    QVERIFY(controlPoint);
    QMutex mutex;
    QVector<QByteArray> answers;
    // Set if any notification arrives on a thread other than the event thread; the test fails on
    // it at the end.
    std::atomic<bool> offThread{false};
    const auto token = controlPoint->addValueChanged([&](auto &, const platform::GattValueChangedEventArgs &args) {
        if (!platform::isEventThread())
            offThread = true;
        QMutexLocker lock(&mutex);
        answers.append(args.characteristicValue);
    });
    // Notifications are enabled before the writes. Without this the bootloader refuses requests,
    // as the no-notify row of failuresAsTheUtilityMeetsThem shows.
    QCOMPARE(controlPoint->writeClientCharacteristicConfigurationDescriptor(
                 platform::GattClientCharacteristicConfigurationDescriptorValue::Notify),
             Status::Success);
    // Select the command object, then set no receipts: two answers, in that order.
    QCOMPARE(controlPoint->writeValue(QByteArray::fromHex("0601"), platform::GattWriteOption::WriteWithResponse),
             Status::Success);
    QCOMPARE(controlPoint->writeValue(QByteArray::fromHex("020000"), platform::GattWriteOption::WriteWithResponse),
             Status::Success);
    // The lambda is called inside the macro so the lock is held only while the size is read, not
    // while QTRY waits.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QMutexLocker lock(&mutex);
            return answers.size() >= 2;
        }(),
        scaledBoundMs(10000));
    {
        QMutexLocker lock(&mutex);
        QCOMPARE(answers.size(), 2);
        // The first answer is checked only by its start, since it may carry more bytes; the second
        // must match exactly.
        QVERIFY2(answers.at(0).startsWith(QByteArray::fromHex("600601")), answers.at(0).toHex().constData());
        QCOMPARE(answers.at(1), QByteArray::fromHex("600201"));
    }
    QVERIFY(!offThread);
    controlPoint->removeValueChanged(token);
    watcher->removeAdded(added);
    QVERIFY(watcher->stop());
}

// While the block holds a handle the pen must be connected. Once the block ends nothing refers to
// the device, and the link has to drop.
void TestBluezVirtualPen::releasingTheDeviceDisconnectsIt()
{
    {
        const auto pnp = characteristicOf(penAddress, pnpService, pnpCharacteristic);
        QVERIFY(pnp);
        QCOMPARE(pnp->readValue()->status, Status::Success);
        QVERIFY(deviceConnected(QStringLiteral("C0:FF:EE:00:00:10")));
    }
    // BlueZ takes about 2 s to drop the link before it answers Disconnect.
    QTRY_VERIFY_WITH_TIMEOUT(!deviceConnected(QStringLiteral("C0:FF:EE:00:00:10")), scaledBoundMs(10000));
}

// A full update from version 80 to 100, with the transfer running on a worker thread.
void TestBluezVirtualPen::wholeUpdateThroughBluez()
{
    const QByteArray initPacket = embedded(QStringLiteral("Nibox-Ori.dat"));
    const QByteArray image = embedded(QStringLiteral("Nibox-Ori.bin"));
    QVERIFY(!initPacket.isEmpty() && !image.isEmpty());
    QCOMPARE(firmwareVersion(), 80);
    const auto watcher = platform::DeviceInformation::createWatcher(
        QString(), {}, platform::DeviceInformationKind::AssociationEndpoint);
    // Counted, not flagged, so that a second bootloader appearance would fail the exact comparison
    // with 1.
    std::atomic<int> bootloaders{0};
    const auto added = watcher->addAdded([&](auto &, const platform::DeviceInformation &info) {
        if (info.name == QLatin1String("CalvoraOTA"))
            ++bootloaders;
    });
    QVERIFY(watcher->start());
    {
        const auto command = characteristicOf(penAddress, penService, penCommand);
        QVERIFY(command);
        QCOMPARE(command->writeValue(QByteArray(1, '\0'), platform::GattWriteOption::WriteWithoutResponse),
                 Status::Success);
    }
    QTRY_COMPARE_WITH_TIMEOUT(bootloaders.load(), 1, scaledBoundMs(10000));

    // From a worker thread, as the utility's transfer runs: one WriteValue per 20-byte packet.
    QString outcome = QStringLiteral("did not run");
    // outcome is written only by the worker and read after wait() returns. An empty string from
    // update means success, which is what the comparison below expects.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        PlatformDfuClient client;
        if (!client.open(bootloaderAddress))
            outcome = QStringLiteral("no bootloader");
        else if (client.enableNotifications() != Status::Success)
            outcome = QStringLiteral("notifications refused");
        else
            outcome = client.update(initPacket, image);
    }));
    worker->start();
    QVERIFY(worker->wait(scaledBoundMs(120000)));
    QCOMPARE(outcome, QString());
    // After the transfer the pen comes back under its own address; the version is polled until it
    // reads 100.
    QTRY_COMPARE_WITH_TIMEOUT(firmwareVersion(), 100, scaledBoundMs(20000));
    watcher->removeAdded(added);
    QVERIFY(watcher->stop());
}

void TestBluezVirtualPen::failuresAsTheUtilityMeetsThem_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<Status>("expected");
    // The bootloader refuses requests until its answers can be notified (an ATT error).
    QTest::newRow("request without notifications") << QStringLiteral("no-notify") << Status::ProtocolError;
    // A handle kept across the pen's restart: its link is gone.
    QTest::newRow("write to a pen that restarted") << QStringLiteral("restarted") << Status::ProtocolError;
    // The read uses a handle taken while the program was running, so it meets a bus peer that has
    // gone.
    QTest::newRow("read with the program gone") << QStringLiteral("gone") << Status::Unreachable;
}

void TestBluezVirtualPen::failuresAsTheUtilityMeetsThem()
{
    QFETCH(QString, situation);
    QFETCH(Status, expected);

    // Discovery runs, as it does while the window is open: BlueZ knows the bootloader only
    // once discovery has found it.
    const auto watcher = platform::DeviceInformation::createWatcher(
        QString(), {}, platform::DeviceInformationKind::AssociationEndpoint);
    QVERIFY(watcher->start());
    Status status = Status::Success;
    if (situation == QLatin1String("no-notify")) {
        {
            const auto command = characteristicOf(penAddress, penService, penCommand);
            QVERIFY(command);
            QCOMPARE(command->writeValue(QByteArray(1, '\0'), platform::GattWriteOption::WriteWithoutResponse),
                     Status::Success);
        }
        std::shared_ptr<platform::GattCharacteristic> controlPoint;
        // The lookup is retried because the bootloader becomes known only after discovery finds it
        // following the restart.
        QTRY_VERIFY_WITH_TIMEOUT((controlPoint = characteristicOf(bootloaderAddress, dfuService, dfuControlPoint)),
                                 scaledBoundMs(10000));
        status = controlPoint->writeValue(QByteArray::fromHex("0601"), platform::GattWriteOption::WriteWithResponse);
    } else if (situation == QLatin1String("restarted")) {
        const auto command = characteristicOf(penAddress, penService, penCommand);
        QVERIFY(command);
        QCOMPARE(command->writeValue(QByteArray(1, '\0'), platform::GattWriteOption::WriteWithoutResponse),
                 Status::Success);
        QTRY_VERIFY_WITH_TIMEOUT(!deviceConnected(QStringLiteral("C0:FF:EE:00:00:10")), scaledBoundMs(10000));
        status = command->writeValue(QByteArray(1, '\0'), platform::GattWriteOption::WriteWithResponse);
    } else {
        // The handle is obtained first and the pen terminated afterwards, so the read goes to a
        // device whose program is gone.
        const auto pnp = characteristicOf(penAddress, pnpService, pnpCharacteristic);
        QVERIFY(pnp);
        pen->terminate();
        QVERIFY(pen->waitForFinished(scaledBoundMs(5000)));
        status = pnp->readValue()->status;
    }
    QCOMPARE(status, expected);
}

// Killing the pen must stop the running watcher exactly once with Aborted status, fail reads on a
// handle taken earlier with Unreachable, and make a fresh lookup return null.
void TestBluezVirtualPen::penProgramGoingAwayAbortsAndFailsCalls()
{
    const auto pnp = characteristicOf(penAddress, pnpService, pnpCharacteristic);
    QVERIFY(pnp);
    const auto watcher = platform::DeviceInformation::createWatcher(
        QString(), {}, platform::DeviceInformationKind::AssociationEndpoint);
    std::atomic<int> stopped{0};
    const auto token = watcher->addStopped([&](auto &) { ++stopped; });
    QVERIFY(watcher->start());

    pen->kill();
    QVERIFY(pen->waitForFinished(scaledBoundMs(5000)));
    QTRY_COMPARE_WITH_TIMEOUT(stopped.load(), 1, scaledBoundMs(5000));
    QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Aborted);
    // The read on the stale handle must report Unreachable, not ProtocolError, since nothing is
    // left on the bus to answer.
    QCOMPARE(pnp->readValue()->status, Status::Unreachable);
    QVERIFY(!platform::BluetoothLEDevice::fromBluetoothAddress(penAddress));
    watcher->removeStopped(token);
}

QTEST_GUILESS_MAIN(TestBluezVirtualPen)
#include "tst_bluezvirtualpen.moc"
