// Discovery as bluetoothd 5.66 runs it: one session per D-Bus client, signal strengths only
// while a session runs, filters checked as bluetoothd checks them, and the bootloader found
// only by a running discovery.
#include "penbus.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTest>

namespace {

const QString adapter1 = QStringLiteral("org.bluez.Adapter1");
const QString device1 = QStringLiteral("org.bluez.Device1");
const QString commandPath = PenBus::applicationPath() + QStringLiteral("/service0011/char0012");

// Unwraps the first reply argument from its variant, so an error reply or a reply with no
// arguments reads as false rather than failing.
bool discovering(const PenBus &bus)
{
    return bus.property(PenBus::adapterPath(), adapter1, QStringLiteral("Discovering"))
        .arguments().value(0).value<QDBusVariant>().variant().toBool();
}

// Sends an Adapter1 method from the given connection instead of the default client, which is how
// the tests speak as several separate D-Bus clients.
QDBusMessage adapterCall(const PenBus &bus, const QDBusConnection &client, const char *member,
                         const QVariantList &arguments = {})
{
    return bus.callOn(client, PenBus::adapterPath(), adapter1, QString::fromLatin1(member), arguments);
}

// Needs a started bus; it connects the application device itself, then writes one zero byte to the
// command characteristic as a command-type write.
void restartIntoBootloader(PenBus &bus)
{
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QCOMPARE(bus.call(commandPath, QStringLiteral("org.bluez.GattCharacteristic1"), QStringLiteral("WriteValue"),
                      {QByteArray(1, '\0'), PenBus::options({{QStringLiteral("type"), QStringLiteral("command")}})})
                 .type(), QDBusMessage::ReplyMessage);
    // The write reply comes back before the pen has restarted, so this polls the pen's output
    // until the bootloader's advertised name appears there.
    QVERIFY(PenBus::waitUntil([&] { return bus.penOutput().contains(QStringLiteral("\"CalvoraOTA\"")); }));
}

} // namespace

// Every slot builds and starts its own PenBus, so no session, filter or device state carries over
// from one test to the next.
class TestDbusPenDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void eachClientHasItsOwnSession();
    void signalStrengthExistsOnlyWhileDiscovering();
    void theBootloaderIsFoundOnlyByARunningDiscovery();
    void filtersAreCheckedAsBluetoothdChecksThem_data();
    void filtersAreCheckedAsBluetoothdChecksThem();
    void aFilterForAnotherTransportHidesThePen();
    void removedDeviceIsGoneAndFoundAgainUnpaired();
    void anUnpairedDeviceUnseenForTheTemporaryTimeoutIsForgotten();
    void poweringTheAdapterOffEndsDiscoveryAndLinks();
};

// Sessions are counted per connection: the first client has none yet, so stopping fails, and its
// second start is refused while its first still runs.
void TestDbusPenDiscovery::eachClientHasItsOwnSession()
{
    PenBus bus;
    QVERIFY(bus.start());
    const QDBusConnection first = bus.client();
    QDBusMessage stop = adapterCall(bus, first, "StopDiscovery");
    QCOMPARE(stop.errorName(), QStringLiteral("org.bluez.Error.Failed"));
    QCOMPARE(stop.errorMessage(), QStringLiteral("No discovery started"));

    QCOMPARE(adapterCall(bus, first, "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    const QDBusMessage again = adapterCall(bus, first, "StartDiscovery");
    QCOMPARE(again.errorName(), QStringLiteral("org.bluez.Error.InProgress"));
    QCOMPARE(again.errorMessage(), QStringLiteral("Operation already in progress"));
    QVERIFY(discovering(bus));

    {
        // The second client's session keeps the adapter-wide Discovering property true after the
        // first client stops its own session.
        const QDBusConnection second = bus.newClient(QStringLiteral("second"));
        QCOMPARE(adapterCall(bus, second, "StartDiscovery").type(), QDBusMessage::ReplyMessage);
        QCOMPARE(adapterCall(bus, first, "StopDiscovery").type(), QDBusMessage::ReplyMessage);
        QVERIFY2(discovering(bus), "the second client's session still runs");
    }
    // A client that leaves the bus ends its session with it.
    bus.dropClient(QStringLiteral("second"));
    // The session ends only after the bus reports the client gone, which happens asynchronously,
    // so this polls instead of reading once.
    QVERIFY(PenBus::waitUntil([&] { return !discovering(bus); }));
}

void TestDbusPenDiscovery::signalStrengthExistsOnlyWhileDiscovering()
{
    PenBus bus;
    QVERIFY(bus.start());
    const QString path = PenBus::applicationPath();
    // Before any session runs, the property is absent altogether, so Get fails with an error
    // instead of returning a stale value.
    QCOMPARE(bus.property(path, device1, QStringLiteral("RSSI")).errorMessage(), QStringLiteral("No such property 'RSSI'"));
    QCOMPARE(adapterCall(bus, bus.client(), "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    // A PropertiesChanged carrying RSSI is the sign that the pen has been heard; until then,
    // reading the property could still fail.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([&](const QDBusMessage &s) { return PenBus::isPropertyChange(s, path, QStringLiteral("RSSI")); }) >= 0;
    }));
    const QVariant rssi = bus.property(path, device1, QStringLiteral("RSSI")).arguments().value(0).value<QDBusVariant>().variant();
    // The D-Bus type must be a signed 16-bit integer ('n'), not a plain int, and a heard device's
    // strength is negative.
    QCOMPARE(rssi.userType(), int(QMetaType::Short));
    QVERIFY(rssi.value<qint16>() < 0);

    QCOMPARE(adapterCall(bus, bus.client(), "StopDiscovery").type(), QDBusMessage::ReplyMessage);
    // Stopping removes the property, which shows up as an invalidation and not as a change to some
    // other value.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([&](const QDBusMessage &s) { return PenBus::isInvalidation(s, path, QStringLiteral("RSSI")); }) >= 0;
    }));
    QVERIFY(!bus.managedObjects().value(path).value(device1).contains(QStringLiteral("RSSI")));
}

void TestDbusPenDiscovery::theBootloaderIsFoundOnlyByARunningDiscovery()
{
    PenBus bus;
    // The --rssi-delay option is passed to the pen process unchanged; the test relies only on the
    // bootloader being found once a discovery runs.
    QVERIFY(bus.start({QStringLiteral("--rssi-delay"), QStringLiteral("100")}));
    restartIntoBootloader(bus);
    // After the restart, the bootloader is not listed at all until a discovery hears it.
    QVERIFY(!bus.managedObjects().contains(PenBus::bootloaderPath()));

    // Clearing first makes findSignal see only the signals caused by this discovery.
    bus.clearSignals();
    QCOMPARE(adapterCall(bus, bus.client(), "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([](const QDBusMessage &s) { return PenBus::isInterfacesAdded(s, PenBus::bootloaderPath()); }) >= 0;
    }));
    // The same predicate runs again to get the index, and received() then gives the matching
    // InterfacesAdded message.
    const QDBusMessage added = bus.received().at(
        bus.findSignal([](const QDBusMessage &s) { return PenBus::isInterfacesAdded(s, PenBus::bootloaderPath()); }));
    // InterfacesAdded carries a{sa{sv}} as its second argument; qdbus_cast turns it into a map
    // from interface name to property map.
    const auto interfaces = qdbus_cast<QMap<QString, QVariantMap>>(added.arguments().at(1).value<QDBusArgument>());
    const QVariantMap properties = interfaces.value(device1);
    // It appears already heard: with its name and a signal strength, unpaired, unconnected.
    QCOMPARE(properties.value(QStringLiteral("Name")).toString(), QStringLiteral("CalvoraOTA"));
    QCOMPARE(properties.value(QStringLiteral("Address")).toString(), QStringLiteral("C0:FF:EE:00:00:11"));
    QVERIFY(properties.contains(QStringLiteral("RSSI")));
    QCOMPARE(properties.value(QStringLiteral("Paired")).toBool(), false);
    QCOMPARE(properties.value(QStringLiteral("Connected")).toBool(), false);
    QVERIFY(properties.value(QStringLiteral("UUIDs")).toStringList().contains(
        QStringLiteral("0000fe59-0000-1000-8000-00805f9b34fb")));
    // A device that discovery has just added can be connected straight away.
    QVERIFY(bus.connectDevice(PenBus::bootloaderPath()));
}

// The accepted rows use each filter key with its proper D-Bus type, and the empty map resets the
// filter. The rejected rows use an unknown value or key, a string where int16 is needed, an int16
// out of range (-200 fits the type but not the range), RSSI together with Pathloss, and a UUID
// that does not parse.
void TestDbusPenDiscovery::filtersAreCheckedAsBluetoothdChecksThem_data()
{
    QTest::addColumn<QVariantMap>("filter");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("low energy") << QVariantMap{{QStringLiteral("Transport"), QStringLiteral("le")}} << true;
    QTest::newRow("empty clears") << QVariantMap() << true;
    QTest::newRow("signal threshold") << QVariantMap{{QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-80)}} << true;
    QTest::newRow("service list") << QVariantMap{{QStringLiteral("UUIDs"), QStringList{QStringLiteral("00001523-2012-efde-1523-785feabcd123")}}}
                                  << true;
    QTest::newRow("unknown transport") << QVariantMap{{QStringLiteral("Transport"), QStringLiteral("usb")}} << false;
    QTest::newRow("unknown key") << QVariantMap{{QStringLiteral("Colour"), QStringLiteral("blue")}} << false;
    QTest::newRow("threshold as a string") << QVariantMap{{QStringLiteral("RSSI"), QStringLiteral("-80")}} << false;
    QTest::newRow("threshold out of range") << QVariantMap{{QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-200)}} << false;
    QTest::newRow("signal and path loss") << QVariantMap{{QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-80)},
                                                         {QStringLiteral("Pathloss"), QVariant::fromValue<quint16>(10)}}
                                          << false;
    QTest::newRow("malformed UUID") << QVariantMap{{QStringLiteral("UUIDs"), QStringList{QStringLiteral("not-a-uuid")}}}
                                    << false;
}

void TestDbusPenDiscovery::filtersAreCheckedAsBluetoothdChecksThem()
{
    QFETCH(QVariantMap, filter);
    QFETCH(bool, accepted);
    PenBus bus;
    QVERIFY(bus.start());
    // PenBus::options wraps the map as the single a{sv} argument that SetDiscoveryFilter takes.
    const QDBusMessage reply = adapterCall(bus, bus.client(), "SetDiscoveryFilter", {PenBus::options(filter)});
    if (accepted) {
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    } else {
        // Every kind of rejection gives the same error name and text, so a client cannot tell from
        // the reply which key was at fault.
        QCOMPARE(reply.errorName(), QStringLiteral("org.bluez.Error.InvalidArguments"));
        QCOMPARE(reply.errorMessage(), QStringLiteral("Invalid arguments in method call"));
    }
    // Either way the adapter keeps working: a session starts and finds the pen.
    QCOMPARE(adapterCall(bus, bus.client(), "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    // A pen RSSI change proves the session is both running and hearing, whether or not the filter
    // was taken.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([](const QDBusMessage &s) {
                   return PenBus::isPropertyChange(s, PenBus::applicationPath(), QStringLiteral("RSSI"));
               }) >= 0;
    }));
}

void TestDbusPenDiscovery::aFilterForAnotherTransportHidesThePen()
{
    PenBus bus;
    QVERIFY(bus.start());
    QCOMPARE(adapterCall(bus, bus.client(), "SetDiscoveryFilter",
                         {PenBus::options({{QStringLiteral("Transport"), QStringLiteral("bredr")}})}).type(),
             QDBusMessage::ReplyMessage);
    QCOMPARE(adapterCall(bus, bus.client(), "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    // The filtered session still counts as discovery, so Discovering is true even though nothing
    // is reported.
    QVERIFY(discovering(bus));
    // The filter narrows what this session reports; a second, unfiltered session hears the pen.
    QVERIFY(!bus.managedObjects().value(PenBus::applicationPath()).value(device1).contains(QStringLiteral("RSSI")));
    const QDBusConnection other = bus.newClient(QStringLiteral("unfiltered"));
    QCOMPARE(adapterCall(bus, other, "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    // RSSI is shared on the device object, so once the unfiltered session hears the pen, the
    // property appears for every client.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.managedObjects().value(PenBus::applicationPath()).value(device1).contains(QStringLiteral("RSSI"));
    }));
}

void TestDbusPenDiscovery::removedDeviceIsGoneAndFoundAgainUnpaired()
{
    PenBus bus;
    QVERIFY(bus.start());
    const QString path = PenBus::applicationPath();
    QVERIFY(bus.connectDevice(path));
    // The path is well formed but names no device, so the call is refused with DoesNotExist and
    // does not fail at the D-Bus level.
    QDBusMessage unknown = adapterCall(bus, bus.client(), "RemoveDevice",
                                       {QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/bluez/hci0/dev_00")))});
    QCOMPARE(unknown.errorName(), QStringLiteral("org.bluez.Error.DoesNotExist"));
    // Removing a connected device disconnects it first, then it goes with its objects.
    QCOMPARE(adapterCall(bus, bus.client(), "RemoveDevice", {QVariant::fromValue(QDBusObjectPath(path))}).type(),
             QDBusMessage::ReplyMessage);
    // The prefix check covers the device and also its service, characteristic and descriptor
    // objects below it; the wait ends only when none of them is left.
    QVERIFY(PenBus::waitUntil([&] {
        const auto objects = bus.managedObjects();
        for (const QString &object : objects.keys()) {
            if (object.startsWith(path))
                return false;
        }
        return true;
    }));
    QCOMPARE(adapterCall(bus, bus.client(), "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    // Rediscovery brings back the same object path, but the pairing is gone with the removal.
    QVERIFY(PenBus::waitUntil([&] { return bus.managedObjects().contains(path); }));
    QCOMPARE(bus.managedObjects().value(path).value(device1).value(QStringLiteral("Paired")).toBool(), false);
}

void TestDbusPenDiscovery::anUnpairedDeviceUnseenForTheTemporaryTimeoutIsForgotten()
{
    PenBus bus;
    // The --temporary-timeout value goes to the pen process; the rest of the test relies only on
    // the bootloader being an unpaired device.
    QVERIFY(bus.start({QStringLiteral("--temporary-timeout"), QStringLiteral("1")}));
    restartIntoBootloader(bus);
    QCOMPARE(adapterCall(bus, bus.client(), "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    QVERIFY(PenBus::waitUntil([&] { return bus.managedObjects().contains(PenBus::bootloaderPath()); }));
    // Seen all the while a discovery runs, it stays well past the timeout.
    const int bootloaderFound = bus.received().size();
    // This wait is expected to time out: its negation passes only if no InterfacesRemoved arrives
    // within the limit of 2500 given here.
    QVERIFY(!PenBus::waitUntil([&] {
        return bus.findSignal([](const QDBusMessage &s) { return s.member() == QLatin1String("InterfacesRemoved"); },
                              bootloaderFound) >= 0;
    }, 2500));
    QVERIFY(bus.managedObjects().contains(PenBus::bootloaderPath()));
    // Unseen once discovery stops, it goes; the paired pen stays.
    QCOMPARE(adapterCall(bus, bus.client(), "StopDiscovery").type(), QDBusMessage::ReplyMessage);
    QVERIFY(PenBus::waitUntil([&] { return !bus.managedObjects().contains(PenBus::bootloaderPath()); }));
    // The application device was paired when it was connected earlier, so it is kept while the
    // unpaired bootloader is dropped.
    QVERIFY(bus.managedObjects().contains(PenBus::applicationPath()));
}

void TestDbusPenDiscovery::poweringTheAdapterOffEndsDiscoveryAndLinks()
{
    PenBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QCOMPARE(adapterCall(bus, bus.client(), "StartDiscovery").type(), QDBusMessage::ReplyMessage);
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    // QDBusVariant(1) is sent as a 32-bit integer, while Powered takes a boolean, so the Set is
    // refused.
    const QDBusMessage wrongType = bus.call(PenBus::adapterPath(), properties, QStringLiteral("Set"),
                                            {adapter1, QStringLiteral("Powered"), QVariant::fromValue(QDBusVariant(1))});
    QCOMPARE(wrongType.errorName(), QStringLiteral("org.bluez.Error.InvalidArguments"));
    QCOMPARE(bus.call(PenBus::adapterPath(), properties, QStringLiteral("Set"),
                      {adapter1, QStringLiteral("Powered"), QVariant::fromValue(QDBusVariant(false))}).type(),
             QDBusMessage::ReplyMessage);
    // Powering off ends the running session and the pen link; both happen after the reply, so each
    // is polled.
    QVERIFY(PenBus::waitUntil([&] { return !discovering(bus); }));
    QVERIFY(PenBus::waitUntil([&] {
        return !bus.managedObjects().value(PenBus::applicationPath()).value(device1).value(QStringLiteral("Connected")).toBool();
    }));
    // Once powered off, the adapter refuses both discovery and device connects with NotReady, not
    // with Failed.
    QCOMPARE(adapterCall(bus, bus.client(), "StartDiscovery").errorName(), QStringLiteral("org.bluez.Error.NotReady"));
    QCOMPARE(bus.call(PenBus::applicationPath(), device1, QStringLiteral("Connect")).errorName(),
             QStringLiteral("org.bluez.Error.NotReady"));
}

QTEST_GUILESS_MAIN(TestDbusPenDiscovery)
#include "tst_dbuspendiscovery.moc"
