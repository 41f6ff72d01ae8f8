// The BlueZ backend through the platform API against a stand-in bluetoothd on a private bus:
// each operation and its failure mapping, connection and service resolution, notifications,
// the watcher, releasing a device, and bluetoothd leaving the bus.
#include "fakebluez.h"
#include "privatebus.h"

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

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QMutex>
#include <QtTest>

#include <atomic>
#include <future>

using platform::GattCommunicationStatus;
using Status = platform::GattCommunicationStatus;

// Declared so that the status can be a QFETCH column in the data-driven tests. initTestCase also
// registers it at run time.
Q_DECLARE_METATYPE(platform::GattCommunicationStatus)

namespace {

// The same device as penPath and as the Address string "C0:FF:EE:00:00:10" that addPen gives the
// pen, written as a 48-bit number. The deviceFromAddress rows show it is still found when that
// string is in lower case.
constexpr quint64 penAddress = Q_UINT64_C(0xC0FFEE000010);
const QString adapterPath = QStringLiteral("/org/bluez/hci0");
const QString penPath = QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_10");
// GATT objects sit below the device's path. Their suffixes put the DFU service (service0008) ahead
// of the Device Information service (service000e) in path order, and
// servicesAfterConnectInPathOrder expects exactly that order.
const QString dfuServicePath = penPath + QStringLiteral("/service0008");
const QString controlPointPath = dfuServicePath + QStringLiteral("/char0009");
const QString packetPath = dfuServicePath + QStringLiteral("/char000c");
const QString disServicePath = penPath + QStringLiteral("/service000e");
const QString pnpPath = disServicePath + QStringLiteral("/char000f");
// UUIDs in the braced form that platform::uuidText returns. addPen strips the braces with mid(1,
// 36), index 1 and 36 characters, because BlueZ publishes UUIDs without them.
const QString dfuService = QStringLiteral("{0000fe59-0000-1000-8000-00805f9b34fb}");
const QString disService = QStringLiteral("{0000180a-0000-1000-8000-00805f9b34fb}");
const QString controlPoint = QStringLiteral("{8ec90001-f315-4f60-9fb8-838830daea50}");
const QString packet = QStringLiteral("{8ec90002-f315-4f60-9fb8-838830daea50}");
const QString deviceInterface = QStringLiteral("org.bluez.Device1");
const QString adapterInterface = QStringLiteral("org.bluez.Adapter1");

// Short bounds, so that tests of unanswered calls stay quick.
platform::bluez::BluezTimeouts testTimeouts()
{
    platform::bluez::BluezTimeouts timeouts;
    // The tests that check elapsed time compare against these same values plus one second of
    // slack, so changing a bound here also moves those checks.
    timeouts.callMs = 1000;
    timeouts.connectMs = 2500;
    timeouts.disconnectMs = 2000;
    return timeouts;
}

// Device1 properties for a device that is not connected yet. Name is only inserted when non-empty,
// so a device without a name has no Name property at all; the watcher then reports it as ''.
QVariantMap device(const QString &address, const QString &name, bool paired)
{
    QVariantMap properties{{QStringLiteral("Address"), address},
                           {QStringLiteral("Paired"), paired},
                           {QStringLiteral("Connected"), false},
                           {QStringLiteral("ServicesResolved"), false},
                           {QStringLiteral("Adapter"), QVariant::fromValue(QDBusObjectPath(adapterPath))}};
    if (!name.isEmpty())
        properties.insert(QStringLiteral("Name"), name);
    return properties;
}

// One object with a single interface. UUID is inserted after the extra properties, so it replaces
// any UUID passed in extra.
FakeBluez::Interfaces gattObject(const QString &interface, const QString &uuid, const QVariantMap &extra = {})
{
    QVariantMap properties = extra;
    properties.insert(QStringLiteral("UUID"), uuid);
    return {{interface, properties}};
}

// The pen in its bootloader as BlueZ shows it: one powered adapter, the device, its cached
// GATT objects (a DFU service before the Device Information service in path order), and a
// second device whose objects must never be taken for the pen's.
void addPen(FakeBluez &fake)
{
    // The unpowered rows turn Powered off to make lookups and watchers fail. Discovering starts
    // false so that a watcher's start can be seen turning it on and its stop turning it off again.
    fake.addObject(adapterPath, {{adapterInterface, {{QStringLiteral("Powered"), true},
                                                     {QStringLiteral("Discovering"), false},
                                                     {QStringLiteral("Address"), QStringLiteral("00:11:22:33:44:55")}}}});
    QVariantMap pen = device(QStringLiteral("C0:FF:EE:00:00:10"), QStringLiteral("VX Zaro Pen"), true);
    // RSSI is sent as a 16-bit signed integer, the D-Bus type BlueZ uses for it. The watcher
    // reports it as SignalStrength=-60.
    pen.insert(QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-60));
    fake.addObject(penPath, {{deviceInterface, pen}});
    const QString gattService = QStringLiteral("org.bluez.GattService1");
    const QString gattCharacteristic = QStringLiteral("org.bluez.GattCharacteristic1");
    fake.addObject(dfuServicePath, gattObject(gattService, dfuService.mid(1, 36), {{QStringLiteral("Primary"), true}}));
    fake.addObject(controlPointPath, gattObject(gattCharacteristic, controlPoint.mid(1, 36)));
    // A descriptor below the control point, so the characteristic object has a child. The
    // characteristic list in servicesAfterConnectInPathOrder still holds only two entries, so
    // descriptors are not listed as characteristics.
    fake.addObject(controlPointPath + QStringLiteral("/desc000b"),
                   gattObject(QStringLiteral("org.bluez.GattDescriptor1"),
                              QStringLiteral("00002902-0000-1000-8000-00805f9b34fb")));
    fake.addObject(packetPath, gattObject(gattCharacteristic, packet.mid(1, 36)));
    fake.addObject(disServicePath, gattObject(gattService, disService.mid(1, 36), {{QStringLiteral("Primary"), true}}));
    // A cached Value, which writesCarryTheirTypeAndBytes reads back unchanged through ReadValue.
    fake.addObject(pnpPath, gattObject(gattCharacteristic, QStringLiteral("00002a50-0000-1000-8000-00805f9b34fb"),
                                       {{QStringLiteral("Value"), QByteArray::fromHex("01e5021a205000")}}));
    // Unpaired, without a name, and with a service under its own path. The pen's service list must
    // not include that service, and bluetoothdLeavingAbortsAndFailsCalls resolves this device as
    // the second one.
    const QString otherPath = QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_20");
    fake.addObject(otherPath, {{deviceInterface, device(QStringLiteral("C0:FF:EE:00:00:20"), QString(), false)}});
    fake.addObject(otherPath + QStringLiteral("/service0001"),
                   gattObject(gattService, QStringLiteral("00001800-0000-1000-8000-00805f9b34fb")));
}

// Finds a characteristic by the braced UUID texts of its service and of itself. It calls
// getCharacteristics on each service whose UUID matches, and returns nullptr when nothing matches,
// which callers check with QVERIFY.
std::shared_ptr<platform::GattCharacteristic> characteristicOf(const platform::GattDeviceServicesResult &services,
                                                               const QString &service, const QString &characteristic)
{
    for (const auto &candidate : services.services) {
        if (platform::uuidText(candidate->uuid()) != service)
            continue;
        const auto result = candidate->getCharacteristics();
        // decltype names the list type, so a null getCharacteristics result is iterated as an
        // empty list instead of being dereferenced.
        for (const auto &found : result ? result->characteristics : decltype(result->characteristics){}) {
            if (platform::uuidText(found->uuid()) == characteristic)
                return found;
        }
    }
    return nullptr;
}

// What a watcher reported, one line per event, with the thread it arrived on checked. Its
// handlers go with it, so a late event never reaches a log that is gone.
class WatcherLog
{
public:
    // Removes every handler while the watcher still exists. The weak_ptr lets a watcher that is
    // already gone be skipped. The token indices follow the order in which follow registers the
    // handlers.
    ~WatcherLog()
    {
        if (const auto watcher = followed.lock()) {
            watcher->removeAdded(tokens[0]);
            watcher->removeUpdated(tokens[1]);
            watcher->removeRemoved(tokens[2]);
            watcher->removeEnumerationCompleted(tokens[3]);
            watcher->removeStopped(tokens[4]);
        }
    }
    // Called before the watcher starts, so the first added and completed events are logged too.
    // The tokens are kept for the destructor.
    void follow(const std::shared_ptr<platform::DeviceWatcher> &watcher)
    {
        followed = watcher;
        tokens[0] = watcher->addAdded([this](auto &, const platform::DeviceInformation &info) {
            // For the pen this gives "added <path> 'VX Zaro Pen' paired=true" followed by its
            // properties in key order, as the expected list in watcherReportsDevicesAndChanges
            // shows.
            add(QStringLiteral("added %1 '%2' paired=%3%4").arg(info.id, info.name, info.isPaired ? "true" : "false",
                                                                  properties(info.properties)));
        });
        tokens[1] = watcher->addUpdated([this](auto &, const platform::DeviceInformationUpdate &update) {
            add(QStringLiteral("updated %1%2").arg(update.id, properties(update.properties)));
        });
        tokens[2] = watcher->addRemoved([this](auto &, const platform::DeviceInformationUpdate &update) {
            add(QStringLiteral("removed %1").arg(update.id));
        });
        tokens[3] = watcher->addEnumerationCompleted([this](auto &) { add(QStringLiteral("completed")); });
        tokens[4] = watcher->addStopped([this](auto &) { add(QStringLiteral("stopped")); });
    }
    // Returns a copy taken under the mutex, because the handlers append on the event thread while
    // the test thread polls with the QTRY macros.
    QStringList lines() const
    {
        QMutexLocker lock(&mutex);
        return log;
    }
    // True only while every add so far has run on the platform's event thread.
    bool allOnEventThread() const { return !offThread; }

private:
    // Writes each property as " Name=value", using only the part of the key after its last dot; a
    // key ending in .SignalStrength gives " SignalStrength=-60". An empty map gives an empty
    // string, which is why an update with no watched values prints as a bare "updated <id>".
    static QString properties(const QVariantMap &map)
    {
        QString text;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            text += QStringLiteral(" %1=%2").arg(it.key().section(QLatin1Char('.'), -1), platform::propertyText(*it));
        return text;
    }
    void add(const QString &line)
    {
        // Checked before the lock is taken. The flag is atomic because allOnEventThread reads it
        // from the test thread.
        if (!platform::isEventThread())
            offThread = true;
        QMutexLocker lock(&mutex);
        log.append(line);
    }
    std::weak_ptr<platform::DeviceWatcher> followed;
    // Indexed in follow's order: added, updated, removed, enumeration completed, stopped.
    platform::EventToken tokens[5] = {};
    mutable QMutex mutex;
    QStringList log;
    std::atomic<bool> offThread{false};
};

// Returns once every signal the fake has sent so far has been handled on the event thread: a
// call answered after them puts them in the event thread's queue, a marker event behind them.
bool signalsHandled()
{
    // False when the pen can no longer be found, which is also the case once bluetoothd has left.
    if (!platform::BluetoothLEDevice::fromBluetoothAddress(penAddress))
        return false;
    const auto reached = std::make_shared<std::promise<void>>();
    std::future<void> marker = reached->get_future();
    // The promise is shared with the posted closure, so set_value still has a live promise even if
    // this function has already given up after five seconds. The bounded wait turns a stuck event
    // thread into a failed check instead of a hang.
    if (!platform::postEvent([reached] { reached->set_value(); }))
        return false;
    return marker.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// The properties every watcher here asks for. The expected log lines print exactly these,
// shortened to the part after the last dot.
const QStringList watchedProperties{platform::DeviceProperty::DeviceAddress, platform::DeviceProperty::SignalStrength,
                                    platform::DeviceProperty::IsPaired};

} // namespace

// QtTest runs each private slot as a test in declaration order, with init and cleanup around each
// one, and around each data row of the data-driven ones.
class TestBluezBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void deviceFromAddress_data();
    void deviceFromAddress();
    void servicesAfterConnectInPathOrder();
    void connectedDeviceIsNotConnectedAgain();
    void serviceResolutionFailure_data();
    void serviceResolutionFailure();
    void characteristicOperation_data();
    void characteristicOperation();
    void writesCarryTheirTypeAndBytes();
    void replyOfWrongTypeIsProtocolError();
    void notificationsInOrderOnEventThread();
    void malformedSignalsAreIgnored();
    void releasingLastHandleDisconnects();
    void deviceConnectedElsewhereStaysConnected();
    void reconnectWaitsForSlowDisconnect();
    void watcherReportsDevicesAndChanges();
    void watchersShareOneDiscoverySession();
    void watcherRefusesToStart_data();
    void watcherRefusesToStart();
    void bluetoothdLeavingAbortsAndFailsCalls();
    void busGoingAwayAbortsAndFailsCalls();

private:
    // Looks the pen up again on every call, so each use is a new call to the fake on the backend's
    // connection. Several tests use this to push one more call through after a release.
    std::shared_ptr<platform::BluetoothLEDevice> pen() { return platform::BluetoothLEDevice::fromBluetoothAddress(penAddress); }

    // Made fresh for every test by init and destroyed in cleanup.
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakeBluez> fake;
};

void TestBluezBackend::initTestCase()
{
    // platform::initialize runs once for the whole run, while each test installs a backend of its
    // own in init.
    qRegisterMetaType<GattCommunicationStatus>();
    QVERIFY(platform::initialize());
}

void TestBluezBackend::init()
{
    // Every test and data row gets a new daemon, a new fake and a new backend on that bus, so no
    // objects, faults or call counts carry over. The fake owns its name and holds the pen before
    // the backend is installed, so anything the backend asks for is already there.
    bus = std::make_unique<PrivateBus>();
    QVERIFY2(bus->start(), qPrintable(bus->errorText()));
    fake = std::make_unique<FakeBluez>(bus->address());
    QVERIFY(fake->start());
    addPen(*fake);
    platform::installBackend(std::make_shared<platform::bluez::BluezBackend>(bus->address(), testTimeouts()));
}

void TestBluezBackend::cleanup()
{
    // The reverse of init: the backend is removed before bluetoothd's name and then the bus go
    // away under it. In busGoingAwayAbortsAndFailsCalls the bus has already stopped, and
    // PrivateBus::stop then returns at once.
    platform::installBackend(nullptr);
    fake.reset();
    bus.reset();
}

void TestBluezBackend::cleanupTestCase()
{
    platform::uninitialize();
}

void TestBluezBackend::deviceFromAddress_data()
{
    // change names one edit made to the fake before the lookup; found says whether
    // fromBluetoothAddress should return a device.
    QTest::addColumn<QString>("change");
    QTest::addColumn<quint64>("address");
    QTest::addColumn<bool>("found");

    QTest::newRow("the pen") << QString() << penAddress << true;
    QTest::newRow("address in lower case") << QStringLiteral("lower-case") << penAddress << true;
    QTest::newRow("nobody at that address") << QString() << Q_UINT64_C(0x112233445566) << false;
    QTest::newRow("adapter powered off") << QStringLiteral("unpowered") << penAddress << false;
    QTest::newRow("Address of another type") << QStringLiteral("bad-address") << penAddress << false;
    QTest::newRow("managed objects of another type") << QStringLiteral("bad-objects") << penAddress << false;
    QTest::newRow("bluetoothd gone") << QStringLiteral("gone") << penAddress << false;
}

void TestBluezBackend::deviceFromAddress()
{
    QFETCH(QString, change);
    QFETCH(quint64, address);
    QFETCH(bool, found);

    // answerWith makes GetManagedObjects reply with a string where the object tree is expected.
    // Setting Address to 42 sends it as an integer rather than a string. leave closes the fake's
    // connection, so org.bluez has no owner during the lookup.
    if (change == QLatin1String("lower-case"))
        fake->setProperty(penPath, deviceInterface, QStringLiteral("Address"), QStringLiteral("c0:ff:ee:00:00:10"));
    else if (change == QLatin1String("unpowered"))
        fake->setProperty(adapterPath, adapterInterface, QStringLiteral("Powered"), false);
    else if (change == QLatin1String("bad-address"))
        fake->setProperty(penPath, deviceInterface, QStringLiteral("Address"), 42);
    else if (change == QLatin1String("bad-objects"))
        fake->answerWith(QStringLiteral("GetManagedObjects"), {QStringLiteral("not a tree")});
    else if (change == QLatin1String("gone"))
        fake->leave();

    // When a device is found, its address round-trips unchanged and its name comes from the Name
    // property of Device1.
    const auto device = platform::BluetoothLEDevice::fromBluetoothAddress(address);
    QCOMPARE(bool(device), found);
    if (device) {
        QCOMPARE(device->bluetoothAddress(), address);
        QCOMPARE(device->name(), QStringLiteral("VX Zaro Pen"));
    }
}

void TestBluezBackend::servicesAfterConnectInPathOrder()
{
    // ServicesResolved comes 150 ms after Connect has answered, so getGattServices has to wait for
    // that property rather than take the GATT objects that are already in the tree.
    fake->setResolveDelay(150);
    const auto device = pen();
    QVERIFY(device);
    const auto services = device->getGattServices();
    QVERIFY(services);
    QCOMPARE(services->status, Status::Success);
    // The GATT objects were there all along; only ServicesResolved says they are this link's.
    QCOMPARE(fake->property(penPath, deviceInterface, QStringLiteral("ServicesResolved")).toBool(), true);
    // The pen starts disconnected, so getGattServices has to connect it, and exactly once.
    QCOMPARE(fake->callCount(QStringLiteral("Connect")), 1);
    QStringList uuids;
    for (const auto &service : services->services)
        uuids << platform::uuidText(service->uuid());
    // Services follow path order, and the other device's service is not among them.
    QCOMPARE(uuids, (QStringList{dfuService, disService}));

    // Only the two characteristics are listed, without the descriptor below the control point.
    const auto characteristics = services->services.at(0)->getCharacteristics();
    QVERIFY(characteristics);
    QCOMPARE(characteristics->status, Status::Success);
    QStringList characteristicUuids;
    for (const auto &characteristic : characteristics->characteristics)
        characteristicUuids << platform::uuidText(characteristic->uuid());
    QCOMPARE(characteristicUuids, (QStringList{controlPoint, packet}));
}

void TestBluezBackend::connectedDeviceIsNotConnectedAgain()
{
    // With Connected and ServicesResolved already true, the existing link is used as it is. A
    // Connect count of zero shows that the device was not connected a second time.
    fake->setProperty(penPath, deviceInterface, QStringLiteral("Connected"), true);
    fake->setProperty(penPath, deviceInterface, QStringLiteral("ServicesResolved"), true);
    const auto services = pen()->getGattServices();
    QCOMPARE(services->status, Status::Success);
    QCOMPARE(services->services.size(), 2);
    QCOMPARE(fake->callCount(QStringLiteral("Connect")), 0);
}

void TestBluezBackend::serviceResolutionFailure_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<GattCommunicationStatus>("expected");

    // Refusals named by BlueZ become ProtocolError or AccessDenied. No answer, no resolution, a
    // dropped link or a removed device all become Unreachable, and a reply of the wrong type
    // becomes ProtocolError.
    QTest::newRow("Connect refused by the stack") << QStringLiteral("Failed") << Status::ProtocolError;
    QTest::newRow("Connect not permitted") << QStringLiteral("NotPermitted") << Status::AccessDenied;
    QTest::newRow("Connect unanswered") << QStringLiteral("silent") << Status::Unreachable;
    QTest::newRow("services never resolved") << QStringLiteral("never-resolved") << Status::Unreachable;
    QTest::newRow("link drops while resolving") << QStringLiteral("drops") << Status::Unreachable;
    QTest::newRow("device vanished") << QStringLiteral("vanished") << Status::Unreachable;
    QTest::newRow("device properties of another type") << QStringLiteral("bad-properties") << Status::ProtocolError;
}

void TestBluezBackend::serviceResolutionFailure()
{
    QFETCH(QString, fault);
    QFETCH(GattCommunicationStatus, expected);

    const auto device = pen();
    QVERIFY(device);
    // The error name is the fault with a prefix added: "Failed" gives org.bluez.Error.Failed.
    if (fault == QLatin1String("Failed") || fault == QLatin1String("NotPermitted"))
        fake->failMethod(QStringLiteral("Connect"), QStringLiteral("org.bluez.Error.") + fault);
    else if (fault == QLatin1String("silent"))
        fake->silenceMethod(QStringLiteral("Connect"));
    else if (fault == QLatin1String("never-resolved"))
        fake->setResolveDelay(-1);
    else if (fault == QLatin1String("vanished"))
        fake->removeObject(penPath);
    else if (fault == QLatin1String("bad-properties"))
        fake->answerWith(QStringLiteral("GetAll"), {QStringLiteral("not a map")});

    if (fault == QLatin1String("drops")) {
        // The drop needs both settings. Resolution never comes, and the link is lost 100 ms after
        // Connect answers, so only noticing the lost link can end the wait before the bound.
        fake->setResolveDelay(-1);
        fake->setLinkLossAfterConnect(100);
    }

    QElapsedTimer elapsed;
    elapsed.start();
    const auto services = device->getGattServices();
    QVERIFY(services);
    QCOMPARE(services->status, expected);
    QVERIFY(services->services.isEmpty());
    // Every fault has to end within connectMs plus one second: 2500 + 1000 = 3500 ms.
    QVERIFY2(elapsed.elapsed() < testTimeouts().connectMs + 1000, "the connection's bound was not kept");
    // A dropped link has to beat connectMs itself, 2500 ms, because the drop comes 100 ms after
    // Connect.
    if (fault == QLatin1String("drops"))
        QVERIFY2(elapsed.elapsed() < testTimeouts().connectMs, "a dropped link was waited out instead of noticed");
}

void TestBluezBackend::characteristicOperation_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<GattCommunicationStatus>("expected");

    const QStringList operations{QStringLiteral("ReadValue"), QStringLiteral("WriteValue request"),
                                 QStringLiteral("WriteValue command"), QStringLiteral("StartNotify"),
                                 QStringLiteral("StopNotify")};
    // 5 operations times 11 faults gives 55 rows, named like "ReadValue, NotPermitted". The name
    // uses the part of the error after its last dot, or "answered" when there is no fault.
    const QVector<QPair<QString, GattCommunicationStatus>> faults{
        {QString(), Status::Success},
        {QStringLiteral("org.bluez.Error.NotPermitted"), Status::AccessDenied},
        {QStringLiteral("org.bluez.Error.NotAuthorized"), Status::AccessDenied},
        {QStringLiteral("org.bluez.Error.Failed"), Status::ProtocolError}, // ATT errors come as Failed
        {QStringLiteral("org.bluez.Error.InvalidArguments"), Status::ProtocolError},
        {QStringLiteral("org.bluez.Error.InProgress"), Status::ProtocolError},
        {QStringLiteral("org.bluez.Error.NotConnected"), Status::ProtocolError},
        {QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"), Status::Unreachable},
        {QStringLiteral("org.freedesktop.DBus.Error.NoReply"), Status::Unreachable},
        {QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"), Status::ProtocolError},
        {QStringLiteral("silent"), Status::Unreachable},
    };
    for (const QString &operation : operations) {
        for (const auto &fault : faults) {
            QTest::addRow("%s, %s", qPrintable(operation),
                          fault.first.isEmpty() ? "answered" : qPrintable(fault.first.section(QLatin1Char('.'), -1)))
                << operation << fault.first << fault.second;
        }
    }
}

void TestBluezBackend::characteristicOperation()
{
    QFETCH(QString, operation);
    QFETCH(QString, fault);
    QFETCH(GattCommunicationStatus, expected);

    const auto services = pen()->getGattServices();
    QCOMPARE(services->status, Status::Success);
    const auto characteristic = characteristicOf(*services, dfuService, controlPoint);
    QVERIFY(characteristic);
    // The D-Bus member is the first word of the operation, so "WriteValue request" and "WriteValue
    // command" both put the fault on WriteValue. The second word only picks the write option.
    const QString method = operation.section(QLatin1Char(' '), 0, 0);
    if (fault == QLatin1String("silent"))
        fake->silenceMethod(method);
    else if (!fault.isEmpty())
        fake->failMethod(method, fault);

    QElapsedTimer elapsed;
    elapsed.start();
    GattCommunicationStatus status = Status::Unreachable;
    if (operation == QLatin1String("ReadValue")) {
        const auto read = characteristic->readValue();
        QVERIFY(read);
        status = read->status;
        if (status != Status::Success)
            QVERIFY(read->value.isEmpty());
    } else if (method == QLatin1String("WriteValue")) {
        status = characteristic->writeValue(QByteArray::fromHex("0601"), operation.endsWith(QLatin1String("request"))
                                                                             ? platform::GattWriteOption::WriteWithResponse
                                                                             : platform::GattWriteOption::WriteWithoutResponse);
    } else {
        // StartNotify and StopNotify are reached through the CCCD write: Notify calls StartNotify
        // and None calls StopNotify, as the call count below confirms.
        status = characteristic->writeClientCharacteristicConfigurationDescriptor(
            operation == QLatin1String("StartNotify") ? platform::GattClientCharacteristicConfigurationDescriptorValue::Notify
                                                      : platform::GattClientCharacteristicConfigurationDescriptorValue::None);
    }
    QCOMPARE(status, expected);
    // Exactly one call per operation, whether it succeeded, failed or got no answer.
    QCOMPARE(fake->callCount(method), 1);
    // An unanswered call has to end within callMs plus one second: 1000 + 1000 = 2000 ms.
    QVERIFY2(elapsed.elapsed() < testTimeouts().callMs + 1000, "the call's bound was not kept");
}

void TestBluezBackend::writesCarryTheirTypeAndBytes()
{
    const auto services = pen()->getGattServices();
    const auto controlPointHandle = characteristicOf(*services, dfuService, controlPoint);
    const auto packetHandle = characteristicOf(*services, dfuService, packet);
    const auto pnp = characteristicOf(*services, disService, QStringLiteral("{00002a50-0000-1000-8000-00805f9b34fb}"));
    QVERIFY(controlPointHandle && packetHandle && pnp);

    QCOMPARE(controlPointHandle->writeValue(QByteArray::fromHex("0101"), platform::GattWriteOption::WriteWithResponse),
             Status::Success);
    const QByteArray twentyBytes(20, '\xa5');
    QCOMPARE(packetHandle->writeValue(twentyBytes, platform::GattWriteOption::WriteWithoutResponse), Status::Success);
    const auto read = pnp->readValue();
    QCOMPARE(read->status, Status::Success);
    QCOMPARE(read->value, QByteArray::fromHex("01e5021a205000"));

    // Rebuilds from the recorded calls what went over the bus. The last argument of both methods
    // is the options map, whose type entry says request or command for writes.
    QStringList wire;
    for (const FakeBluez::Call &call : fake->calls()) {
        if (call.member != QLatin1String("WriteValue") && call.member != QLatin1String("ReadValue"))
            continue;
        const QVariantMap options = qdbus_cast<QVariantMap>(call.arguments.constLast());
        wire << QStringLiteral("%1 %2 %3 %4").arg(call.path.section(QLatin1Char('/'), -1), call.member,
                                                  options.value(QStringLiteral("type")).toString(),
                                                  call.member == QLatin1String("WriteValue")
                                                      ? QString::fromLatin1(call.arguments.at(0).toByteArray().toHex())
                                                      : QString::number(options.size()));
    }
    // ReadValue carries an empty options map. Its type prints as empty, which leaves two spaces,
    // and its size prints 0.
    QCOMPARE(wire, (QStringList{QStringLiteral("char0009 WriteValue request 0101"),
                                QStringLiteral("char000c WriteValue command ") + QString::fromLatin1(twentyBytes.toHex()),
                                QStringLiteral("char000f ReadValue  0")}));
}

void TestBluezBackend::replyOfWrongTypeIsProtocolError()
{
    const auto services = pen()->getGattServices();
    const auto pnp = characteristicOf(*services, disService, QStringLiteral("{00002a50-0000-1000-8000-00805f9b34fb}"));
    QVERIFY(pnp);
    // ReadValue now replies with a string where bytes are expected. The read must report
    // ProtocolError with no value rather than convert the string.
    fake->answerWith(QStringLiteral("ReadValue"), {QStringLiteral("text, not bytes")});
    const auto read = pnp->readValue();
    QVERIFY(read);
    QCOMPARE(read->status, Status::ProtocolError);
    QVERIFY(read->value.isEmpty());
}

void TestBluezBackend::notificationsInOrderOnEventThread()
{
    // Before the handle, so they outlive any delivery to its handler.
    QMutex mutex;
    QVector<QByteArray> received;
    std::atomic<bool> offThread{false};
    const auto services = pen()->getGattServices();
    const auto characteristic = characteristicOf(*services, dfuService, controlPoint);
    QVERIFY(characteristic);
    characteristic->addValueChanged([&](auto &, const platform::GattValueChangedEventArgs &args) {
        if (!platform::isEventThread())
            offThread = true;
        QMutexLocker lock(&mutex);
        received.append(args.characteristicValue);
    });
    using Cccd = platform::GattClientCharacteristicConfigurationDescriptorValue;

    // Before StartNotify a Value change is not a notification, so the handler must not see it.
    // signalsHandled makes sure that change was processed before notifications are switched on.
    fake->notify(controlPointPath, "before StartNotify: a read's value, no notification");
    QVERIFY(signalsHandled());
    QCOMPARE(characteristic->writeClientCharacteristicConfigurationDescriptor(Cccd::Notify), Status::Success);
    QVector<QByteArray> expected;
    // 300 values of length i % 251: lengths 0 to 250, then 0 to 48. For example, i = 251 gives an
    // empty value, and i = 260 gives nine bytes, the first 1 (260 >> 8) and the rest 4
    // (char(260)).
    for (int i = 0; i < 300; ++i) {
        // Any length, the empty value included.
        QByteArray value(i % 251, char(i));
        if (!value.isEmpty())
            value[0] = char(i >> 8);
        expected.append(value);
        fake->notify(controlPointPath, value);
    }
    // After StopNotify the change is not delivered. Switching to Indicate then lets "last"
    // through, and since signals on one connection stay in order, its arrival shows that all
    // earlier ones were handled.
    QCOMPARE(characteristic->writeClientCharacteristicConfigurationDescriptor(Cccd::None), Status::Success);
    fake->notify(controlPointPath, "after StopNotify");
    QVERIFY(signalsHandled());
    QCOMPARE(characteristic->writeClientCharacteristicConfigurationDescriptor(Cccd::Indicate), Status::Success);
    fake->notify(controlPointPath, "last");
    expected.append("last");

    // Waits for "last" rather than for a count, so a missing or extra value shows up in the
    // comparisons below instead of as a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QMutexLocker lock(&mutex);
            return !received.isEmpty() && received.constLast() == "last";
        }(),
        10000);
    QMutexLocker lock(&mutex);
    QCOMPARE(received.size(), expected.size());
    // Comparing whole vectors checks the order as well as the content.
    QVERIFY(received == expected);
    QVERIFY(!offThread);
}

void TestBluezBackend::malformedSignalsAreIgnored()
{
    QMutex mutex;
    QVector<QByteArray> received;
    const auto services = pen()->getGattServices();
    const auto characteristic = characteristicOf(*services, dfuService, controlPoint);
    QVERIFY(characteristic);
    // Notifications are on and the watcher has finished enumerating before anything is sent, so
    // both the characteristic and the watcher see every malformed signal that follows.
    QCOMPARE(characteristic->writeClientCharacteristicConfigurationDescriptor(
                 platform::GattClientCharacteristicConfigurationDescriptorValue::Notify),
             Status::Success);
    characteristic->addValueChanged([&](auto &, const platform::GattValueChangedEventArgs &args) {
        QMutexLocker lock(&mutex);
        received.append(args.characteristicValue);
    });
    const auto watcher = platform::DeviceInformation::createWatcher(QString(), watchedProperties,
                                                                    platform::DeviceInformationKind::AssociationEndpoint);
    WatcherLog log;
    log.follow(watcher);
    QVERIFY(watcher->start());
    QTRY_VERIFY(log.lines().contains(QStringLiteral("completed")));
    const QStringList before = log.lines();

    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString objectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
    // Builds a signal with any arguments at all, which lets the test send signatures bluetoothd
    // itself would not send.
    const auto signal = [](const QString &path, const QString &interface, const char *name, const QVariantList &args) {
        QDBusMessage message = QDBusMessage::createSignal(path, interface, QLatin1String(name));
        message.setArguments(args);
        return message;
    };
    const QString characteristicInterface = QStringLiteral("org.bluez.GattCharacteristic1");
    // In order: PropertiesChanged without its map, with a string where the map goes, with a Value
    // that is text, and with an RSSI that is text; InterfacesAdded with a string for the path and
    // with no arguments; InterfacesRemoved with an integer for the list. None of them may deliver
    // a value or remove the pen.
    fake->send(signal(controlPointPath, properties, "PropertiesChanged", {characteristicInterface}));
    fake->send(signal(controlPointPath, properties, "PropertiesChanged",
                      {characteristicInterface, QStringLiteral("no map"), QStringList()}));
    fake->send(signal(controlPointPath, properties, "PropertiesChanged",
                      {characteristicInterface, QVariantMap{{QStringLiteral("Value"), QStringLiteral("text")}},
                       QStringList()}));
    fake->send(signal(penPath, properties, "PropertiesChanged",
                      {deviceInterface, QVariantMap{{QStringLiteral("RSSI"), QStringLiteral("loud")}}, QStringList()}));
    fake->send(signal(QStringLiteral("/"), objectManager, "InterfacesAdded",
                      {QStringLiteral("not a path"), QVariantMap()}));
    fake->send(signal(QStringLiteral("/"), objectManager, "InterfacesAdded", {}));
    fake->send(signal(QStringLiteral("/"), objectManager, "InterfacesRemoved",
                      {QVariant::fromValue(QDBusObjectPath(penPath)), 7}));
    // A well-formed notification and a real removal come last. Seeing the removal in the log shows
    // that everything sent before it was processed.
    fake->notify(controlPointPath, "good");
    fake->removeObject(penPath);

    QTRY_VERIFY(log.lines().contains(QStringLiteral("removed ") + penPath));
    QMutexLocker lock(&mutex);
    QCOMPARE(received, QVector<QByteArray>{"good"});
    // The RSSI of the wrong type makes an update without a signal strength, nothing more.
    QCOMPARE(log.lines().mid(before.size()), (QStringList{QStringLiteral("updated ") + penPath,
                                                           QStringLiteral("removed ") + penPath}));
    QVERIFY(watcher->stop());
}

void TestBluezBackend::releasingLastHandleDisconnects()
{
    auto device = pen();
    auto services = device->getGattServices();
    QCOMPARE(services->status, Status::Success);
    auto characteristic = characteristicOf(*services, dfuService, packet);
    QVERIFY(characteristic);
    // With the device and the service list released, only the characteristic still keeps the
    // connection.
    device.reset();
    services.reset();
    // Still held through the characteristic: the call after the releases goes out on the same
    // connection, so a Disconnect sent by them would have reached the fake first.
    QCOMPARE(characteristic->writeValue("x", platform::GattWriteOption::WriteWithoutResponse), Status::Success);
    QCOMPARE(fake->callCount(QStringLiteral("Disconnect")), 0);

    // Releasing the last handle sends Disconnect without the test waiting on it, so the count and
    // Connected are polled. The last recorded call is the Disconnect on the pen's path.
    characteristic.reset();
    QTRY_COMPARE(fake->callCount(QStringLiteral("Disconnect")), 1);
    QTRY_COMPARE(fake->property(penPath, deviceInterface, QStringLiteral("Connected")).toBool(), false);
    QCOMPARE(fake->calls().constLast().path, penPath);
}

void TestBluezBackend::deviceConnectedElsewhereStaysConnected()
{
    // The link was up before this backend saw the device, and Connect is never called. Releasing
    // the services must not disconnect a link this backend did not make.
    fake->setProperty(penPath, deviceInterface, QStringLiteral("Connected"), true);
    fake->setProperty(penPath, deviceInterface, QStringLiteral("ServicesResolved"), true);
    {
        const auto services = pen()->getGattServices();
        QCOMPARE(services->status, Status::Success);
    }
    QVERIFY(pen()); // one more call after the release, on the same connection
    QCOMPARE(fake->callCount(QStringLiteral("Disconnect")), 0);
    QCOMPARE(fake->callCount(QStringLiteral("Connect")), 0);
}

void TestBluezBackend::reconnectWaitsForSlowDisconnect()
{
    // With Disconnect taking 600 ms, the lookup and resolution below start while the first release
    // is still disconnecting. Connect then runs twice, and the device ends up connected.
    fake->setDisconnectDelay(600); // BlueZ keeps the link about 2 s before it answers
    QCOMPARE(pen()->getGattServices()->status, Status::Success);
    QTRY_COMPARE(fake->callCount(QStringLiteral("Disconnect")), 1);

    // Had it not waited for the Disconnect, the device would still look connected and
    // resolved, and the link would drop under the caller shortly after.
    const auto device = pen();
    const auto services = device->getGattServices();
    QCOMPARE(services->status, Status::Success);
    QCOMPARE(fake->callCount(QStringLiteral("Connect")), 2);
    QCOMPARE(fake->property(penPath, deviceInterface, QStringLiteral("Connected")).toBool(), true);
}

void TestBluezBackend::watcherReportsDevicesAndChanges()
{
    // A second powered adapter with a device of the same name, plus a device on hci0 whose Address
    // is not an address. Neither of them appears in the expected log.
    const QString otherAdapter = QStringLiteral("/org/bluez/hci1");
    fake->addObject(otherAdapter, {{adapterInterface, {{QStringLiteral("Powered"), true}}}});
    fake->addObject(otherAdapter + QStringLiteral("/dev_01_02_03_04_05_06"),
                    {{deviceInterface, device(QStringLiteral("01:02:03:04:05:06"), QStringLiteral("VX Zaro Pen"), true)}});
    fake->addObject(QStringLiteral("/org/bluez/hci0/dev_bad"),
                    {{deviceInterface, device(QStringLiteral("not an address"), QStringLiteral("VX Zaro Pen"), true)}});

    const auto watcher = platform::DeviceInformation::createWatcher(QString(), watchedProperties,
                                                                    platform::DeviceInformationKind::AssociationEndpoint);
    WatcherLog log;
    log.follow(watcher);
    QVERIFY(watcher->start());
    QTRY_VERIFY(log.lines().contains(QStringLiteral("completed")));
    // One SetDiscoveryFilter, on the first adapter, limiting discovery to the LE transport.
    QCOMPARE(fake->callCount(QStringLiteral("SetDiscoveryFilter")), 1);
    for (const FakeBluez::Call &call : fake->calls()) {
        if (call.member != QLatin1String("SetDiscoveryFilter"))
            continue;
        QCOMPARE(call.path, adapterPath);
        QCOMPARE(qdbus_cast<QVariantMap>(call.arguments.at(0)),
                 (QVariantMap{{QStringLiteral("Transport"), QStringLiteral("le")}}));
    }
    QCOMPARE(fake->property(adapterPath, adapterInterface, QStringLiteral("Discovering")).toBool(), true);

    const QString other = QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_20");
    const QString bootloader = QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_11");
    QVariantMap found = device(QStringLiteral("C0:FF:EE:00:00:11"), QStringLiteral("CalvoraOTA"), false);
    found.insert(QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-71));
    // Announced with InterfacesAdded after enumeration, so it comes after completed in the log.
    // The expected lines also show an update with -71 before the one with -50.
    fake->addObject(bootloader, {{deviceInterface, found}}, true);
    fake->setProperty(bootloader, deviceInterface, QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-50));
    fake->setProperty(bootloader, deviceInterface, QStringLiteral("Connected"), true); // not a watched change
    // Paired is watched and gives IsPaired=false. Name is not among the watched properties, so its
    // change gives an update with no properties.
    fake->setProperty(penPath, deviceInterface, QStringLiteral("Paired"), false);
    fake->setProperty(penPath, deviceInterface, QStringLiteral("Name"), QStringLiteral("VX Zaro Pen 2"));
    fake->removeObject(otherAdapter + QStringLiteral("/dev_01_02_03_04_05_06")); // never reported
    fake->removeObject(bootloader);
    QTRY_VERIFY(log.lines().contains(QStringLiteral("removed ") + bootloader));
    // The stopped event arrives on the event thread, so the test polls for it before comparing the
    // whole log.
    QVERIFY(watcher->stop());
    QTRY_VERIFY(log.lines().contains(QStringLiteral("stopped")));

    QCOMPARE(log.lines(),
             (QStringList{
                 QStringLiteral("added %1 'VX Zaro Pen' paired=true DeviceAddress=C0:FF:EE:00:00:10 IsPaired=true "
                                "SignalStrength=-60").arg(penPath),
                 QStringLiteral("added %1 '' paired=false DeviceAddress=C0:FF:EE:00:00:20 IsPaired=false").arg(other),
                 QStringLiteral("completed"),
                 QStringLiteral("added %1 'CalvoraOTA' paired=false DeviceAddress=C0:FF:EE:00:00:11 IsPaired=false "
                                "SignalStrength=-71").arg(bootloader),
                 QStringLiteral("updated %1 SignalStrength=-71").arg(bootloader),
                 QStringLiteral("updated %1 SignalStrength=-50").arg(bootloader),
                 QStringLiteral("updated %1 IsPaired=false").arg(penPath),
                 QStringLiteral("updated %1").arg(penPath),
                 QStringLiteral("removed %1").arg(bootloader),
                 QStringLiteral("stopped"),
             }));
    QVERIFY(log.allOnEventThread());
    // One StopDiscovery, and Discovering back to false.
    QCOMPARE(fake->callCount(QStringLiteral("StopDiscovery")), 1);
    QCOMPARE(fake->property(adapterPath, adapterInterface, QStringLiteral("Discovering")).toBool(), false);
}

void TestBluezBackend::watchersShareOneDiscoverySession()
{
    const auto create = [] {
        return platform::DeviceInformation::createWatcher(QString(), watchedProperties,
                                                          platform::DeviceInformationKind::AssociationEndpoint);
    };
    const auto first = create();
    const auto second = create();
    // Discovery is counted across watchers. The second start adds no StartDiscovery, the first
    // stop sends no StopDiscovery, and only the stop of the last running watcher does.
    QVERIFY(first->start());
    QVERIFY(second->start());
    QCOMPARE(fake->callCount(QStringLiteral("StartDiscovery")), 1);
    QVERIFY(first->stop());
    QCOMPARE(fake->callCount(QStringLiteral("StopDiscovery")), 0);
    QCOMPARE(fake->property(adapterPath, adapterInterface, QStringLiteral("Discovering")).toBool(), true);
    QVERIFY(second->stop());
    QCOMPARE(fake->callCount(QStringLiteral("StopDiscovery")), 1);
    // A watcher started again starts discovery again.
    QVERIFY(first->start());
    QCOMPARE(fake->callCount(QStringLiteral("StartDiscovery")), 2);
}

void TestBluezBackend::watcherRefusesToStart_data()
{
    QTest::addColumn<QString>("fault");
    // The method rows make that call fail with org.bluez.Error.NotReady. bad-objects answers
    // GetManagedObjects with a plain map where the object tree is expected.
    QTest::newRow("no powered adapter") << QStringLiteral("unpowered");
    QTest::newRow("discovery refused") << QStringLiteral("StartDiscovery");
    QTest::newRow("LE filter refused") << QStringLiteral("SetDiscoveryFilter");
    QTest::newRow("managed objects of another type") << QStringLiteral("bad-objects");
    QTest::newRow("no bluetoothd") << QStringLiteral("gone");
}

void TestBluezBackend::watcherRefusesToStart()
{
    QFETCH(QString, fault);
    if (fault == QLatin1String("unpowered"))
        fake->setProperty(adapterPath, adapterInterface, QStringLiteral("Powered"), false);
    else if (fault == QLatin1String("bad-objects"))
        fake->answerWith(QStringLiteral("GetManagedObjects"), {QVariantMap()});
    else if (fault == QLatin1String("gone"))
        fake->leave();
    else
        fake->failMethod(fault, QStringLiteral("org.bluez.Error.NotReady"));

    const auto watcher = platform::DeviceInformation::createWatcher(QString(), watchedProperties,
                                                                    platform::DeviceInformationKind::AssociationEndpoint);
    WatcherLog log;
    log.follow(watcher);
    // start fails right away and leaves the watcher Aborted.
    QVERIFY(!watcher->start());
    QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Aborted);
    // The log holds exactly stopped: no added or completed event came before the failure.
    QTRY_COMPARE(log.lines(), QStringList{QStringLiteral("stopped")});
}

void TestBluezBackend::bluetoothdLeavingAbortsAndFailsCalls()
{
    const auto services = pen()->getGattServices();
    const auto characteristic = characteristicOf(*services, dfuService, controlPoint);
    QVERIFY(characteristic);
    const auto watcher = platform::DeviceInformation::createWatcher(QString(), watchedProperties,
                                                                    platform::DeviceInformationKind::AssociationEndpoint);
    WatcherLog log;
    log.follow(watcher);
    QVERIFY(watcher->start());
    QTRY_VERIFY(log.lines().contains(QStringLiteral("completed")));

    // A resolution in progress on another thread is woken by the departure, not left to its bound.
    fake->setResolveDelay(-1);
    const auto second = platform::BluetoothLEDevice::fromBluetoothAddress(Q_UINT64_C(0xC0FFEE000020));
    QVERIFY(second);
    QElapsedTimer elapsed;
    elapsed.start();
    auto resolving = std::async(std::launch::async, [second] { return second->getGattServices()->status; });
    // Two Connects, the pen's from above and the second device's, show that the other thread is
    // waiting for resolution before the fake leaves.
    QTRY_COMPARE(fake->callCount(QStringLiteral("Connect")), 2);
    fake->leave();

    QCOMPARE(resolving.get(), Status::Unreachable);
    QVERIFY2(elapsed.elapsed() < testTimeouts().connectMs, "the waiting call was not woken");
    // Leaving aborts the running watcher: stopped is its last event, its status is Aborted, and
    // stop then returns false.
    QTRY_COMPARE(log.lines().constLast(), QStringLiteral("stopped"));
    QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Aborted);
    QVERIFY(!watcher->stop());

    // From then on the characteristic's calls fail as Unreachable, lookups find nothing, and the
    // watcher cannot be started again.
    QCOMPARE(characteristic->writeValue("x", platform::GattWriteOption::WriteWithResponse), Status::Unreachable);
    QCOMPARE(characteristic->readValue()->status, Status::Unreachable);
    QVERIFY(!pen());
    QVERIFY(!watcher->start());
}

void TestBluezBackend::busGoingAwayAbortsAndFailsCalls()
{
    const auto services = pen()->getGattServices();
    const auto characteristic = characteristicOf(*services, dfuService, controlPoint);
    QVERIFY(characteristic);
    const auto watcher = platform::DeviceInformation::createWatcher(QString(), watchedProperties,
                                                                    platform::DeviceInformationKind::AssociationEndpoint);
    WatcherLog log;
    log.follow(watcher);
    QVERIFY(watcher->start());
    QTRY_VERIFY(log.lines().contains(QStringLiteral("completed")));

    bus->stop(); // the whole bus, bluetoothd's name with it
    // Same outcome as bluetoothd leaving: the watcher aborts, writes fail as Unreachable, and
    // lookups find nothing.
    QTRY_COMPARE(log.lines().constLast(), QStringLiteral("stopped"));
    QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Aborted);
    QCOMPARE(characteristic->writeValue("x", platform::GattWriteOption::WriteWithoutResponse), Status::Unreachable);
    QVERIFY(!pen());
    QVERIFY(!watcher->start());
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc include supplies the
// meta-object that lists the slots.
QTEST_GUILESS_MAIN(TestBluezBackend)
#include "tst_bluezbackend.moc"
