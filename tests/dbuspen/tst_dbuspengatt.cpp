// GATT operations on the pen's objects as bluetoothd 5.66 answers them: values, the error
// names and texts of each refusal, one write request at a time, notification sessions, and
// one PropertiesChanged per notification.
#include "penbus.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QDBusUnixFileDescriptor>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const QString characteristic1 = QStringLiteral("org.bluez.GattCharacteristic1");
const QString descriptor1 = QStringLiteral("org.bluez.GattDescriptor1");
const QString device1 = QStringLiteral("org.bluez.Device1");
// These are object paths under the application device; the test checks the first as a seven-byte
// readable value, the second as a write-only command, and the third as having a descriptor at
// desc000d.
const QString pnpIdPath = PenBus::applicationPath() + QStringLiteral("/service000e/char000f");
const QString commandPath = PenBus::applicationPath() + QStringLiteral("/service0011/char0012");
const QString serviceChangedPath = PenBus::applicationPath() + QStringLiteral("/service000a/char000b");
// These objects exist only under the bootloader device, so each test that uses them must first
// enter the bootloader.
const QString controlPointPath = PenBus::bootloaderPath() + QStringLiteral("/service000e/char000f");
const QString controlPointCccdPath = controlPointPath + QStringLiteral("/desc0011");
const QString packetPath = PenBus::bootloaderPath() + QStringLiteral("/service000e/char0012");

// Builds the a{sv} options argument of WriteValue with only the "type" key set, for example
// "request", "command", or an unknown type.
QVariant typed(const char *type)
{
    return PenBus::options({{QStringLiteral("type"), QString::fromLatin1(type)}});
}

// Returns at once with a pending call, so the test can send more calls while this one waits; the
// timeout is scaled through scaledBoundMs like the other bounds.
QDBusPendingCall callAsync(const QDBusConnection &connection, const QString &path, const QString &member,
                           const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), path, characteristic1, member);
    message.setArguments(arguments);
    return QDBusConnection(connection).asyncCall(message, scaledBoundMs(20000));
}

// An error reply or an empty reply gives an invalid QVariant, which then compares as false or
// empty.
QVariant propertyValue(const QDBusMessage &reply)
{
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

// Collects the Value of each PropertiesChanged on the path, in the order received. Equal values
// are kept separately, which lets a test count repeated notifications.
QVector<QByteArray> valueChanges(const PenBus &bus, const QString &path)
{
    QVector<QByteArray> values;
    for (const QDBusMessage &signal : bus.received()) {
        // The second argument of PropertiesChanged is the changed-properties map; invalidations
        // alone leave no Value in it and are not counted.
        if (PenBus::isPropertyChange(signal, path, QStringLiteral("Value")))
            values.append(qdbus_cast<QVariantMap>(signal.arguments().at(1).value<QDBusArgument>())
                              .value(QStringLiteral("Value")).toByteArray());
    }
    return values;
}

} // namespace

class TestDbusPenGatt : public QObject
{
    Q_OBJECT

private slots:
    void readingThePnpIdGivesTheVersionAndAValueChange_data();
    void readingThePnpIdGivesTheVersionAndAValueChange();
    void refusalsCarryBluetoothdsNamesAndTexts_data();
    void refusalsCarryBluetoothdsNamesAndTexts();
    void aSecondWriteWhileARequestIsPendingIsInProgress();
    void eachNotificationIsOnePropertiesChanged();
    void commandsQueuedBeforeARequestReachThePenFirst();
    void commandWritesReplyOnceQueued();
    void notifySessionsOutliveTheLinkAndNeedItToNotify();
    void aClientLeavingTheBusEndsItsNotifySession();
    void anAcquiredSocketCarriesWriteCommands();
};

void TestDbusPenGatt::readingThePnpIdGivesTheVersionAndAValueChange_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("version");
    // With no option the pen reports version 80; the second row sets 0x1234 on the command line.
    QTest::newRow("default version") << QStringList() << 80;
    QTest::newRow("chosen version") << QStringList{QStringLiteral("--firmware-version"), QStringLiteral("0x1234")} << 0x1234;
}

void TestDbusPenGatt::readingThePnpIdGivesTheVersionAndAValueChange()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, version);
    PenBus bus;
    QVERIFY(bus.start(arguments));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    // Clearing after the connect means the one Value change expected below can only come from this
    // read.
    bus.clearSignals();
    const QDBusMessage reply = bus.call(pnpIdPath, characteristic1, QStringLiteral("ReadValue"), {PenBus::options()});
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    const QByteArray value = reply.arguments().at(0).toByteArray();
    QCOMPARE(value.size(), 7);
    // The reply is seven bytes, and the version sits in the last two as little-endian; 0x1234
    // arrives as 34 12 at indices 5 and 6.
    QCOMPARE(int(qFromLittleEndian<quint16>(value.constData() + 5)), version);
    // bluetoothd caches what it read and says so.
    QVERIFY(PenBus::waitUntil([&] { return valueChanges(bus, pnpIdPath).size() == 1; }));
    QCOMPARE(valueChanges(bus, pnpIdPath).first(), value);
    QCOMPARE(propertyValue(bus.property(pnpIdPath, characteristic1, QStringLiteral("Value"))).toByteArray(), value);
    // A read from an offset gives the rest.
    const QDBusMessage tail = bus.call(pnpIdPath, characteristic1, QStringLiteral("ReadValue"),
                                       {PenBus::options({{QStringLiteral("offset"), QVariant::fromValue<quint16>(5)}})});
    // An offset of 5 into the seven-byte value returns the two version bytes and nothing else.
    QCOMPARE(tail.arguments().value(0).toByteArray(), value.mid(5));
}

void TestDbusPenGatt::refusalsCarryBluetoothdsNamesAndTexts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("interface");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("text");

    const QString failed = QStringLiteral("org.bluez.Error.Failed");
    const QString notPermitted = QStringLiteral("org.bluez.Error.NotPermitted");
    const QString notSupported = QStringLiteral("org.bluez.Error.NotSupported");
    const QString invalid = QStringLiteral("org.bluez.Error.InvalidArguments");
    const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
    const QByteArray oneByte(1, '\0');

    // The row name ties the limit to the MTU minus 3; 21 bytes is one more than 20, so the write
    // is refused before anything is sent.
    QTest::newRow("command longer than MTU - 3")
        << commandPath << characteristic1 << "WriteValue" << QVariantList{QByteArray(21, 'x'), typed("command")}
        << failed << "Failed to initiate write";
    QTest::newRow("request to a read-only value")
        << pnpIdPath << characteristic1 << "WriteValue" << QVariantList{oneByte, typed("request")}
        << notPermitted << "Write not permitted";
    QTest::newRow("read of a write-only value")
        << commandPath << characteristic1 << "ReadValue" << QVariantList{PenBus::options()}
        << notPermitted << "Read not permitted";
    // Offset 8 lies beyond the seven-byte value, so the read is refused with an offset error and
    // not as a failed read.
    QTest::newRow("read past the end")
        << pnpIdPath << characteristic1 << "ReadValue"
        << QVariantList{PenBus::options({{QStringLiteral("offset"), QVariant::fromValue<quint16>(8)}})}
        << invalid << "Invalid offset";
    // The request is refused as not supported rather than as too long.
    QTest::newRow("long request the pen cannot prepare")
        << commandPath << characteristic1 << "WriteValue" << QVariantList{QByteArray(100000, 'x'), typed("request")}
        << notSupported << "Operation is not supported";
    QTest::newRow("unknown write type")
        << commandPath << characteristic1 << "WriteValue" << QVariantList{oneByte, typed("bogus")}
        << notSupported << "Operation is not supported";
    QTest::newRow("offset of the wrong type")
        << pnpIdPath << characteristic1 << "ReadValue"
        << QVariantList{PenBus::options({{QStringLiteral("offset"), QStringLiteral("5")}})}
        << invalid << "Invalid arguments in method call";
    QTest::newRow("notifications of a value that cannot notify")
        << pnpIdPath << characteristic1 << "StartNotify" << QVariantList() << notSupported << "Operation is not supported";
    QTest::newRow("stop without a session")
        << serviceChangedPath << characteristic1 << "StopNotify" << QVariantList() << failed << "No notify session started";
    // The client-configuration descriptor may not be written directly; only StartNotify and
    // StopNotify change it.
    QTest::newRow("configuration descriptor write")
        << serviceChangedPath + QStringLiteral("/desc000d") << descriptor1 << "WriteValue"
        << QVariantList{QByteArray("\x01\x00", 2), PenBus::options()} << notPermitted << "Write not permitted";
    // A wrong signature never reaches the object: the error comes from D-Bus dispatch, names the
    // signature it got, and its text ends in a newline.
    QTest::newRow("wrong argument types")
        << commandPath << characteristic1 << "WriteValue" << QVariantList{QStringLiteral("00")} << unknownMethod
        << "Method \"WriteValue\" with signature \"s\" on interface \"org.bluez.GattCharacteristic1\" doesn't exist\n";
    // An unknown object path gives the same UnknownMethod form as a wrong signature, here with the
    // correct a{sv} signature.
    QTest::newRow("unknown object")
        << PenBus::applicationPath() + QStringLiteral("/service00ff") << characteristic1 << "ReadValue"
        << QVariantList{PenBus::options()} << unknownMethod
        << "Method \"ReadValue\" with signature \"a{sv}\" on interface \"org.bluez.GattCharacteristic1\" doesn't exist\n";
    QTest::newRow("unknown property")
        << pnpIdPath << properties << "Get" << QVariantList{characteristic1, QStringLiteral("Bogus")}
        << "org.freedesktop.DBus.Error.InvalidArgs" << "No such property 'Bogus'";
    QTest::newRow("unknown interface")
        << pnpIdPath << properties << "GetAll" << QVariantList{QStringLiteral("org.bluez.Nothing1")}
        << "org.freedesktop.DBus.Error.InvalidArgs" << "No such interface 'org.bluez.Nothing1'";
    QTest::newRow("read-only property")
        << PenBus::applicationPath() << properties << "Set"
        << QVariantList{device1, QStringLiteral("Connected"), QVariant::fromValue(QDBusVariant(false))}
        << "org.freedesktop.DBus.Error.PropertyReadOnly" << "Property 'Connected' is not writable";
}

void TestDbusPenGatt::refusalsCarryBluetoothdsNamesAndTexts()
{
    QFETCH(QString, path);
    QFETCH(QString, interface);
    QFETCH(QString, member);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, error);
    QFETCH(QString, text);
    PenBus bus;
    QVERIFY(bus.start());
    // Every row runs against a connected pen, so refusals come from the GATT rules, not from a
    // missing link.
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    const QDBusMessage reply = bus.call(path, interface, member, arguments);
    QCOMPARE(reply.errorName(), error);
    QCOMPARE(reply.errorMessage(), text);
    // Nothing refused reached the pen's command as a command, and the pen still answers.
    QVERIFY(!bus.penOutput().contains(QStringLiteral("restart into the bootloader")));
    QCOMPARE(bus.call(pnpIdPath, characteristic1, QStringLiteral("ReadValue"), {PenBus::options()}).type(),
             QDBusMessage::ReplyMessage);
}

void TestDbusPenGatt::aSecondWriteWhileARequestIsPendingIsInProgress()
{
    PenBus bus;
    // The option slows the pen's write responses, so the asynchronous request below is still
    // pending while the loop runs.
    QVERIFY(bus.start({QStringLiteral("--write-response-latency"), QStringLiteral("500")}));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    const QByteArray selectCommand("\x06\x01", 2);
    // Without notifications the bootloader refuses its control point at the ATT level.
    const QDBusMessage refused = bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                                          {selectCommand, typed("request")});
    QCOMPARE(refused.errorName(), QStringLiteral("org.bluez.Error.Failed"));
    QCOMPARE(refused.errorMessage(), QStringLiteral("Operation failed with ATT error: 0xfd"));
    // Starting notifications is what makes the same request acceptable to the bootloader.
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify")).type(), QDBusMessage::ReplyMessage);
    QDBusPendingCallWatcher first(callAsync(bus.client(), controlPointPath, QStringLiteral("WriteValue"),
                                            {selectCommand, typed("request")}));
    // The spy waits for the pending request to finish after the refused writes have been checked.
    QSignalSpy firstDone(&first, &QDBusPendingCallWatcher::finished);
    // Any write waits for the request's response, a command as much as another request.
    for (const char *type : {"request", "command"}) {
        const QDBusMessage second = bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                                             {selectCommand, typed(type)});
        QCOMPARE(second.errorName(), QStringLiteral("org.bluez.Error.InProgress"));
        QCOMPARE(second.errorMessage(), QStringLiteral("In Progress"));
    }
    QVERIFY(firstDone.wait(scaledBoundMs(10000)));
    // The first request must succeed even though later writes were refused while it was pending.
    QVERIFY2(!first.isError(), qPrintable(first.error().message()));
    // Once it is answered, writes go again.
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"), {selectCommand, typed("request")})
                 .type(), QDBusMessage::ReplyMessage);
}

void TestDbusPenGatt::eachNotificationIsOnePropertiesChanged()
{
    PenBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify")).type(), QDBusMessage::ReplyMessage);
    // The property is read at once, so with a link in place Notifying is already true when
    // StartNotify replies.
    QCOMPARE(propertyValue(bus.property(controlPointPath, characteristic1, QStringLiteral("Notifying"))).toBool(), true);
    bus.clearSignals();

    // The same request twice gives the same answer twice: both must reach the client.
    const QByteArray selectCommand("\x06\x01", 2);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                          {selectCommand, typed("request")}).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                      {QByteArray("\x02\x00\x00", 3), typed("request")}).type(), QDBusMessage::ReplyMessage);
    // The loop waits for at least three changes and then requires exactly three, so an extra
    // notification would also fail the test.
    QVERIFY(PenBus::waitUntil([&] { return valueChanges(bus, controlPointPath).size() >= 3; }));
    const QVector<QByteArray> answers = valueChanges(bus, controlPointPath);
    QCOMPARE(answers.size(), 3);
    // The first answer must start with these three bytes and be 15 bytes long.
    QCOMPARE(answers.at(0).left(3), QByteArray("\x60\x06\x01", 3));
    QCOMPARE(answers.at(0).size(), 15);
    // Both select answers are equal, yet both must be present, since valueChanges keeps repeated
    // values.
    QCOMPARE(answers.at(1), answers.at(0));
    QCOMPARE(answers.at(2), QByteArray("\x60\x02\x01", 3));
    // The descriptor shows notifications on, and only StartNotify may switch it.
    QCOMPARE(bus.call(controlPointCccdPath, descriptor1, QStringLiteral("ReadValue"), {PenBus::options()})
                 .arguments().value(0).toByteArray(), QByteArray("\x01\x00", 2));
}

void TestDbusPenGatt::commandsQueuedBeforeARequestReachThePenFirst()
{
    PenBus bus;
    // A slow link: one write per 40 ms event, so the commands queue up in the stack.
    QVERIFY(bus.start({QStringLiteral("--connection-interval"), QStringLiteral("40"),
                       QStringLiteral("--packets-per-event"), QStringLiteral("1")}));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify")).type(), QDBusMessage::ReplyMessage);
    QByteArray create("\x01\x01\x00\x00\x00\x00", 6);
    // Bytes 2 to 5 of the create request hold 100 as little-endian, the size of the five 20-byte
    // packets written below (5 × 20 = 100).
    qToLittleEndian<quint32>(100, create.data() + 2);
    bus.clearSignals();
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"), {create, typed("request")}).type(),
             QDBusMessage::ReplyMessage);
    QVERIFY(PenBus::waitUntil([&] { return valueChanges(bus, controlPointPath).size() == 1; }));
    bus.clearSignals();
    for (int i = 0; i < 5; ++i)
        QCOMPARE(bus.call(packetPath, characteristic1, QStringLiteral("WriteValue"), {QByteArray(20, char(i)), typed("command")})
                     .type(), QDBusMessage::ReplyMessage);
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                      {QByteArray(1, '\x03'), typed("request")}).type(), QDBusMessage::ReplyMessage);
    QVERIFY(PenBus::waitUntil([&] { return !valueChanges(bus, controlPointPath).isEmpty(); }));
    const QByteArray answer = valueChanges(bus, controlPointPath).first();
    QCOMPARE(answer.left(3), QByteArray("\x60\x03\x01", 3));
    // Bytes 3 to 6 of the answer are a little-endian count, and it must be 100, so all queued
    // commands were delivered before the later request was handled.
    QCOMPARE(qFromLittleEndian<quint32>(answer.constData() + 3), quint32(100)); // all five packets counted
}

void TestDbusPenGatt::commandWritesReplyOnceQueued()
{
    PenBus bus;
    // One write per 300 ms connection event: on the air, the eighth command goes 2.1 s after the first.
    QVERIFY(bus.start({QStringLiteral("--connection-interval"), QStringLiteral("300"),
                       QStringLiteral("--packets-per-event"), QStringLiteral("1")}));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 8; ++i)
        QCOMPARE(bus.call(commandPath, characteristic1, QStringLiteral("WriteValue"), {QByteArray(1, '\x01'), typed("command")})
                     .type(), QDBusMessage::ReplyMessage);
    // The replies do not wait for the air: all eight are back long before the last can go.
    QVERIFY2(elapsed.elapsed() < 1000, qPrintable(QString::number(elapsed.elapsed())));
}

void TestDbusPenGatt::notifySessionsOutliveTheLinkAndNeedItToNotify()
{
    PenBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    const QString path = PenBus::bootloaderPath();
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify")).type(), QDBusMessage::ReplyMessage);
    // The link is closed while the session stays registered to this client.
    QCOMPARE(bus.call(path, device1, QStringLiteral("Disconnect")).type(), QDBusMessage::ReplyMessage);
    // Notifying stays true without a link; asking again before it returns is InProgress.
    QCOMPARE(propertyValue(bus.property(controlPointPath, characteristic1, QStringLiteral("Notifying"))).toBool(), true);
    // The session still exists without a link, so a second StartNotify from the same client is
    // refused instead of being added.
    const QDBusMessage again = bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify"));
    QCOMPARE(again.errorName(), QStringLiteral("org.bluez.Error.InProgress"));
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StopNotify")).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(propertyValue(bus.property(controlPointPath, characteristic1, QStringLiteral("Notifying"))).toBool(), false);

    // Started without a link, a session succeeds at once and takes effect with the next link.
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify")).type(), QDBusMessage::ReplyMessage);
    // Without a link, StartNotify replies at once but Notifying stays false until a link is up
    // again.
    QCOMPARE(propertyValue(bus.property(controlPointPath, characteristic1, QStringLiteral("Notifying"))).toBool(), false);
    bus.clearSignals();
    QVERIFY(bus.connectDevice(path));
    // Reconnecting turns the stored session on, which appears as a Notifying change to true.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([](const QDBusMessage &s) {
                   return PenBus::isPropertyChange(s, controlPointPath, QStringLiteral("Notifying"), true);
               }) >= 0;
    }));
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                      {QByteArray("\x06\x01", 2), typed("request")}).type(), QDBusMessage::ReplyMessage);
    // Exactly one Value change shows that notifications really flow after the reconnect.
    QVERIFY(PenBus::waitUntil([&] { return valueChanges(bus, controlPointPath).size() == 1; }));
}

void TestDbusPenGatt::aClientLeavingTheBusEndsItsNotifySession()
{
    PenBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    {
        // The session is started from a separate connection, which stays registered on the bus
        // until dropClient below.
        const QDBusConnection other = bus.newClient(QStringLiteral("other-client"));
        QCOMPARE(bus.callOn(other, controlPointPath, characteristic1, QStringLiteral("StartNotify")).type(),
                 QDBusMessage::ReplyMessage);
    }
    QCOMPARE(propertyValue(bus.property(controlPointPath, characteristic1, QStringLiteral("Notifying"))).toBool(), true);
    // Sessions belong to their client: this one has none to stop.
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StopNotify")).errorMessage(),
             QStringLiteral("No notify session started"));
    bus.clearSignals();
    bus.dropClient(QStringLiteral("other-client"));
    // With its only session gone, the characteristic stops notifying, seen as a Notifying change
    // to false.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([](const QDBusMessage &s) {
                   return PenBus::isPropertyChange(s, controlPointPath, QStringLiteral("Notifying"), false);
               }) >= 0;
    }));
}

void TestDbusPenGatt::anAcquiredSocketCarriesWriteCommands()
{
    PenBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    // The control point does not offer AcquireWrite, and the refusal is NotSupported.
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("AcquireWrite"), {PenBus::options()}).errorName(),
             QStringLiteral("org.bluez.Error.NotSupported"));
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify")).type(), QDBusMessage::ReplyMessage);
    QByteArray create("\x01\x01\x00\x00\x00\x00", 6);
    // Bytes 2 to 5 of the create request hold 40, the size of the two 20-byte packets sent over
    // the socket below.
    qToLittleEndian<quint32>(40, create.data() + 2);
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"), {create, typed("request")}).type(),
             QDBusMessage::ReplyMessage);

    int socket = -1;
    {
        // The reply holds its own copy of the descriptor; only ours may stay open.
        const QDBusMessage acquired = bus.call(packetPath, characteristic1, QStringLiteral("AcquireWrite"),
                                               {PenBus::options()});
        QCOMPARE(acquired.type(), QDBusMessage::ReplyMessage);
        // The descriptor is duplicated so this test owns a copy that stays open after the reply
        // goes out of scope.
        socket = ::dup(acquired.arguments().at(0).value<QDBusUnixFileDescriptor>().fileDescriptor());
        // The second reply argument is the MTU, 23 here, so a 20-byte packet is at the MTU − 3
        // limit.
        QCOMPARE(acquired.arguments().at(1).value<quint16>(), quint16(23));
    }
    QVERIFY(socket >= 0);
    QCOMPARE(propertyValue(bus.property(packetPath, characteristic1, QStringLiteral("WriteAcquired"))).toBool(), true);
    // While the socket is held, writes through the bus and a second acquire are refused with the
    // same text.
    QCOMPARE(bus.call(packetPath, characteristic1, QStringLiteral("WriteValue"), {QByteArray(20, 'x'), typed("command")})
                 .errorMessage(), QStringLiteral("Write acquired"));
    QCOMPARE(bus.call(packetPath, characteristic1, QStringLiteral("AcquireWrite"), {PenBus::options()}).errorMessage(),
             QStringLiteral("Write acquired"));

    QByteArray sent;
    for (char fill : {'a', 'b'}) {
        const QByteArray packet(20, fill);
        QCOMPARE(::send(socket, packet.constData(), size_t(packet.size()), 0), ssize_t(packet.size()));
        // The packets are kept in order so that the checksum below can be computed over exactly
        // what went out.
        sent += packet;
    }
    // The socket and the bus are two ways in: ask for the checksum until both packets are in.
    QByteArray answer;
    QVERIFY(PenBus::waitUntil([&] {
        bus.clearSignals();
        // A failed request or a missing notification makes this try return false, and the outer
        // wait tries again.
        if (bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                     {QByteArray(1, '\x03'), typed("request")}).type() != QDBusMessage::ReplyMessage
            || !PenBus::waitUntil([&] { return !valueChanges(bus, controlPointPath).isEmpty(); }))
            return false;
        answer = valueChanges(bus, controlPointPath).first();
        // An 11-byte answer with 40 in bytes 3 to 6 shows that both socket packets were counted.
        return answer.size() == 11 && qFromLittleEndian<quint32>(answer.constData() + 3) == 40;
    }));
    // Bytes 7 to 10 are a little-endian CRC-32 that must equal zlib's crc32 over the 40 bytes
    // sent.
    QCOMPARE(qFromLittleEndian<quint32>(answer.constData() + 7),
             quint32(crc32(0, reinterpret_cast<const Bytef *>(sent.constData()), uInt(sent.size()))));

    // Closing its end gives the characteristic back to WriteValue.
    ::close(socket);
    // Closing the socket ends the acquisition asynchronously, so the test waits for WriteAcquired
    // to change to false.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([](const QDBusMessage &s) {
                   return PenBus::isPropertyChange(s, packetPath, QStringLiteral("WriteAcquired"), false);
               }) >= 0;
    }));
    // Once the acquisition ends, plain command writes through the bus work again.
    QCOMPARE(bus.call(packetPath, characteristic1, QStringLiteral("WriteValue"), {QByteArray(20, 'x'), typed("command")})
                 .type(), QDBusMessage::ReplyMessage);
}

QTEST_GUILESS_MAIN(TestDbusPenGatt)
#include "tst_dbuspengatt.moc"
