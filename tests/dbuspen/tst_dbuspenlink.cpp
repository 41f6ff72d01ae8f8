// The link to the pen as bluetoothd 5.66 shows it: what exists before a connection, Connect
// replying before the services resolve, Disconnect replying after its timer, cached GATT
// objects, and requests that fail when the link drops.
#include "penbus.h"

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

namespace {

// Interface names passed to every property lookup and call below. A wrong name gives an empty
// QVariantMap from value() rather than an error, so the checks would fail on defaults.
const QString device1 = QStringLiteral("org.bluez.Device1");
const QString characteristic1 = QStringLiteral("org.bluez.GattCharacteristic1");
// Characteristic paths under the application device. pnpIdPath is read and inspected for UUID and
// MTU, and commandPath is the one whose one-byte write restarts the pen, as the restart tests
// show.
const QString pnpIdPath = PenBus::applicationPath() + QStringLiteral("/service000e/char000f");
const QString commandPath = PenBus::applicationPath() + QStringLiteral("/service0011/char0012");

// Sends the call without blocking, so a test can see when the reply arrives relative to recorded
// signals and timers. The service name is fixed to org.bluez, and the call timeout
// scaledBoundMs(20000) is longer than the scaledBoundMs(10000) the spies wait below.
QDBusPendingCall callAsync(const QDBusConnection &connection, const QString &path, const QString &interface,
                           const QString &member, const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), path, interface, member);
    message.setArguments(arguments);
    // asyncCall is non-const while the parameter is a const reference, so a QDBusConnection copy
    // is used; such copies share one underlying connection.
    return QDBusConnection(connection).asyncCall(message, scaledBoundMs(20000));
}

} // namespace

// Each slot builds its own PenBus, so no bus state carries from one test to the next.
// callsWithoutLinkFail runs once per row from callsWithoutLinkFail_data.
class TestDbusPenLink : public QObject
{
    Q_OBJECT

private slots:
    void beforeAnyConnectionThePairedPenIsKnownWithoutServices();
    void connectRepliesOnceLinkedBeforeServicesResolve();
    void disconnectRepliesAfterTheLinkIsDownAndObjectsStay();
    void callsWithoutLinkFail_data();
    void callsWithoutLinkFail();
    void pendingRequestFailsWhenThePenRestarts();
    void restartDropsConnectionAndServicesResolved();
    void penExitsCleanlyOnTerminate();
};

// Reads the object tree right after start, before any Connect. Only what pairing provides should
// be there: an idle powered adapter, the device record and no child objects.
void TestDbusPenLink::beforeAnyConnectionThePairedPenIsKnownWithoutServices()
{
    PenBus bus;
    QVERIFY(bus.start());
    const auto objects = bus.managedObjects();
    QVERIFY(objects.contains(PenBus::adapterPath()));
    const QVariantMap adapter = objects.value(PenBus::adapterPath()).value(QStringLiteral("org.bluez.Adapter1"));
    QCOMPARE(adapter.value(QStringLiteral("Powered")).toBool(), true);
    QCOMPARE(adapter.value(QStringLiteral("Discovering")).toBool(), false);

    const QVariantMap pen = objects.value(PenBus::applicationPath()).value(device1);
    QCOMPARE(pen.value(QStringLiteral("Address")).toString(), QStringLiteral("C0:FF:EE:00:00:10"));
    QCOMPARE(pen.value(QStringLiteral("Name")).toString(), QStringLiteral("VX Zaro Pen"));
    QCOMPARE(pen.value(QStringLiteral("Paired")).toBool(), true);
    QCOMPARE(pen.value(QStringLiteral("Connected")).toBool(), false);
    QCOMPARE(pen.value(QStringLiteral("ServicesResolved")).toBool(), false);
    QVERIFY2(!pen.contains(QStringLiteral("RSSI")), "a signal strength exists only while discovering");
    QVERIFY(pen.value(QStringLiteral("UUIDs")).toStringList().contains(
        QStringLiteral("00001523-2012-efde-1523-785feabcd123")));
    // GATT objects come with the first connection, not from storage.
    for (const QString &path : objects.keys())
        QVERIFY2(!path.startsWith(PenBus::applicationPath() + QLatin1Char('/')), qPrintable(path));
    // No discovery has run, so the bootloader device must not appear either.
    QVERIFY(!objects.contains(PenBus::bootloaderPath()));
}

void TestDbusPenLink::connectRepliesOnceLinkedBeforeServicesResolve()
{
    PenBus bus;
    // Service discovery takes 16 connection intervals here, long after the link.
    QVERIFY(bus.start({QStringLiteral("--connection-interval"), QStringLiteral("25")}));
    // The watcher and spy exist before the event loop runs, so the finished signal cannot be
    // missed.
    QDBusPendingCallWatcher connect(callAsync(bus.client(), PenBus::applicationPath(), device1, QStringLiteral("Connect")));
    QSignalSpy replied(&connect, &QDBusPendingCallWatcher::finished);
    // wait() spins the event loop until the reply comes or the bound passes.
    QVERIFY(replied.wait(scaledBoundMs(10000)));
    QVERIFY2(!connect.isError(), qPrintable(connect.error().message()));

    const QString path = PenBus::applicationPath();
    // findSignal gives the index of the first matching recorded signal, or -1. The comparisons
    // below treat indices as the order of arrival.
    const int connected = bus.findSignal([&](const QDBusMessage &s) {
        return PenBus::isPropertyChange(s, path, QStringLiteral("Connected"), true);
    });
    QVERIFY(connected >= 0);
    // When Connect has replied, no ServicesResolved change of any value may be recorded, and a
    // direct property read must still give false.
    QCOMPARE(bus.findSignal([&](const QDBusMessage &s) {
        return PenBus::isPropertyChange(s, path, QStringLiteral("ServicesResolved"));
    }), -1);
    QCOMPARE(bus.property(path, device1, QStringLiteral("ServicesResolved")).arguments().at(0)
                 .value<QDBusVariant>().variant().toBool(), false);

    // waitUntil polls until the predicate holds. The index is searched again afterwards because
    // the lambda does not hand it out.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([&](const QDBusMessage &s) {
                   return PenBus::isPropertyChange(s, path, QStringLiteral("ServicesResolved"), true);
               }) >= 0;
    }));
    const int resolved = bus.findSignal([&](const QDBusMessage &s) {
        return PenBus::isPropertyChange(s, path, QStringLiteral("ServicesResolved"), true);
    });
    // Every GATT object is on the bus before ServicesResolved turns true.
    for (const QString &object : {path + QStringLiteral("/service000a"), path + QStringLiteral("/service000e"),
                                  pnpIdPath, path + QStringLiteral("/service0011"), commandPath}) {
        const int added = bus.findSignal([&](const QDBusMessage &s) { return PenBus::isInterfacesAdded(s, object); });
        // Each object's InterfacesAdded must fall strictly between Connected=true and
        // ServicesResolved=true. A missing signal gives -1, which fails added > connected since
        // connected is at least 0.
        QVERIFY2(added > connected && added < resolved, qPrintable(object));
    }
    const auto objects = bus.managedObjects();
    QCOMPARE(objects.value(pnpIdPath).value(characteristic1).value(QStringLiteral("UUID")).toString(),
             QStringLiteral("00002a50-0000-1000-8000-00805f9b34fb"));
    // MTU is present while linked; the disconnect test checks that it is gone afterwards.
    QCOMPARE(objects.value(pnpIdPath).value(characteristic1).value(QStringLiteral("MTU")).value<quint16>(), quint16(23));
    // A second Connect on a linked device succeeds at once.
    QCOMPARE(bus.call(path, device1, QStringLiteral("Connect")).type(), QDBusMessage::ReplyMessage);
}

void TestDbusPenLink::disconnectRepliesAfterTheLinkIsDownAndObjectsStay()
{
    PenBus bus;
    QVERIFY(bus.start());
    const QString path = PenBus::applicationPath();
    QVERIFY(bus.connectDevice(path));
    // Clearing after the connect means indices below count only signals caused by Disconnect.
    bus.clearSignals();

    QElapsedTimer elapsed;
    elapsed.start();
    QDBusPendingCallWatcher disconnect(callAsync(bus.client(), path, device1, QStringLiteral("Disconnect")));
    QSignalSpy replied(&disconnect, &QDBusPendingCallWatcher::finished);
    QVERIFY(replied.wait(scaledBoundMs(10000)));
    QVERIFY(!disconnect.isError());
    // 1900 ms leaves 100 ms of slack under the 2000 ms timer for timer granularity.
    QVERIFY2(elapsed.elapsed() >= 1900, "bluetoothd holds the link for its 2 s disconnect timer");
    // The signals came before the reply, services first.
    const int unresolved = bus.findSignal([&](const QDBusMessage &s) {
        return PenBus::isPropertyChange(s, path, QStringLiteral("ServicesResolved"), false);
    });
    const int disconnected = bus.findSignal([&](const QDBusMessage &s) {
        return PenBus::isPropertyChange(s, path, QStringLiteral("Connected"), false);
    });
    // Order matters: ServicesResolved=false first, then Connected=false. If unresolved is -1 the
    // check fails even when the Connected change was recorded.
    QVERIFY(unresolved >= 0 && disconnected > unresolved);

    // The objects stay, so they prove nothing about this link; the MTU went with it.
    const auto objects = bus.managedObjects();
    QVERIFY(objects.contains(pnpIdPath));
    QVERIFY(!objects.value(pnpIdPath).value(characteristic1).contains(QStringLiteral("MTU")));
    bus.clearSignals();
    // Reconnecting must add no interfaces at all. The cached GATT objects are reused, so any
    // InterfacesAdded signal fails the next check.
    QVERIFY(bus.connectDevice(path));
    QCOMPARE(bus.findSignal([](const QDBusMessage &s) { return s.member() == QLatin1String("InterfacesAdded"); }), -1);
    // Disconnecting what is not connected answers at once.
    QCOMPARE(bus.call(PenBus::applicationPath(), device1, QStringLiteral("Disconnect")).type(), QDBusMessage::ReplyMessage);
    // A repeated Disconnect on a link already down still gets a plain reply, so repeats cause no
    // error.
    QCOMPARE(bus.call(PenBus::applicationPath(), device1, QStringLiteral("Disconnect"), {}, 500).type(),
             QDBusMessage::ReplyMessage);
}

// One row per kind of characteristic access: a read, a write command and a write request. Writes
// carry one zero byte, and the options map's "type" key chooses command or request.
void TestDbusPenLink::callsWithoutLinkFail_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("path");
    QTest::newRow("read") << QStringLiteral("ReadValue") << QVariantList{PenBus::options()} << pnpIdPath;
    QTest::newRow("write command") << QStringLiteral("WriteValue")
                                   << QVariantList{QByteArray(1, '\0'),
                                                   PenBus::options({{QStringLiteral("type"), QStringLiteral("command")}})}
                                   << commandPath;
    QTest::newRow("write request") << QStringLiteral("WriteValue")
                                   << QVariantList{QByteArray(1, '\0'),
                                                   PenBus::options({{QStringLiteral("type"), QStringLiteral("request")}})}
                                   << commandPath;
}

// Connecting and then disconnecting leaves the GATT objects cached, as the disconnect test shows.
// The call therefore reaches an existing characteristic, and its failure comes from the missing
// link rather than a missing object.
void TestDbusPenLink::callsWithoutLinkFail()
{
    QFETCH(QString, member);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, path);
    PenBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    // The blocking Disconnect returns only once the link is down, as the timer test above shows,
    // so the call below always meets no link.
    QCOMPARE(bus.call(PenBus::applicationPath(), device1, QStringLiteral("Disconnect")).type(), QDBusMessage::ReplyMessage);

    const QDBusMessage reply = bus.call(path, characteristic1, member, arguments);
    QCOMPARE(reply.errorName(), QStringLiteral("org.bluez.Error.Failed"));
    // Both the error name and the exact message text are compared, so any other failure reason
    // fails the row.
    QCOMPARE(reply.errorMessage(), QStringLiteral("Not connected"));
}

void TestDbusPenLink::pendingRequestFailsWhenThePenRestarts()
{
    PenBus bus;
    // The read's response takes a second; the restart command overtakes it and drops the link.
    QVERIFY(bus.start({QStringLiteral("--write-response-latency"), QStringLiteral("1000")}));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QDBusPendingCallWatcher read(callAsync(bus.client(), pnpIdPath, characteristic1, QStringLiteral("ReadValue"),
                                           {PenBus::options()}));
    QSignalSpy readDone(&read, &QDBusPendingCallWatcher::finished);
    // The restart is a write command, whose reply comes at once. The read issued just before is
    // still pending when the link drops.
    const QDBusMessage restart = bus.call(commandPath, characteristic1, QStringLiteral("WriteValue"),
                                          {QByteArray(1, '\0'), PenBus::options({{QStringLiteral("type"), QStringLiteral("command")}})});
    QCOMPARE(restart.type(), QDBusMessage::ReplyMessage);
    QVERIFY(readDone.wait(scaledBoundMs(10000)));
    QVERIFY(read.isError());
    QCOMPARE(read.error().name(), QStringLiteral("org.bluez.Error.Failed"));
    // A request cut off by the link drop fails with this ATT error text, not with the "Not
    // connected" that callsWithoutLinkFail expects when no link exists at call time.
    QCOMPARE(read.error().message(), QStringLiteral("Operation failed with ATT error: 0x0e"));
}

void TestDbusPenLink::restartDropsConnectionAndServicesResolved()
{
    PenBus bus;
    QVERIFY(bus.start());
    const QString path = PenBus::applicationPath();
    QVERIFY(bus.connectDevice(path));
    // After this clear, the only Connected=false that can be recorded is the one caused by the
    // restart write.
    bus.clearSignals();
    QCOMPARE(bus.call(commandPath, characteristic1, QStringLiteral("WriteValue"),
                      {QByteArray(1, '\0'), PenBus::options({{QStringLiteral("type"), QStringLiteral("command")}})})
                 .type(), QDBusMessage::ReplyMessage);
    // The command write replies before the link drops, so the test polls for Connected=false.
    // ServicesResolved=false must already be recorded when it arrives.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([&](const QDBusMessage &s) {
                   return PenBus::isPropertyChange(s, path, QStringLiteral("Connected"), false);
               }) >= 0;
    }));
    const int unresolved = bus.findSignal([&](const QDBusMessage &s) {
        return PenBus::isPropertyChange(s, path, QStringLiteral("ServicesResolved"), false);
    });
    QVERIFY(unresolved >= 0);
    // The paired pen stays known; without a discovery nobody hears its bootloader.
    const auto objects = bus.managedObjects();
    QVERIFY(objects.contains(path));
    QVERIFY(!objects.contains(PenBus::bootloaderPath()));
    // The pen process's own log confirms that the restart path was taken.
    QVERIFY(bus.penOutput().contains(QStringLiteral("restart into the bootloader")));
}

void TestDbusPenLink::penExitsCleanlyOnTerminate()
{
    PenBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    // Stops the pen while a link is up; on failure the pen's output is shown. The log must then
    // contain "stopped".
    QVERIFY2(bus.stopPen(), qPrintable(bus.penOutput()));
    QVERIFY(bus.penOutput().contains(QStringLiteral("stopped")));
}

// QTEST_GUILESS_MAIN gives a QCoreApplication whose event loop the spies and waitUntil need. The
// moc include is required because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDbusPenLink)
#include "tst_dbuspenlink.moc"
