// The pen as a client sees it: endpoints, GATT, the restart into the bootloader, a whole
// update, faults and link timing. Everything goes through the public API and the listener.

#include "dfurequests.h"
#include "penuuids.h"
#include "recordinglistener.h"
#include "securedfurulecases.h"
#include "testpackage.h"
#include "virtualpen.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>

using namespace dfurequests;
using namespace virtualpen;
using Kind = RecordingListener::Event::Kind;

namespace {

// Drives a simulated pen through its public API and checks what it reports to a RecordingListener.
// Each test gets a fresh listener from init, starts a pen with a chosen PenConfig through
// startPen, and usually restarts it into its bootloader with enterBootloader. It then exchanges
// control-point requests and packet writes through the request, sendPackets, sendInitPacket and
// sendImage helpers, and compares answers with the byte builders from dfurequests. Faults and link
// timing come from the config or from setFaults, and the pen's record of received writes is
// inspected afterwards.
QMutex capturedMutex;
// Messages can come from the pen's thread while the test thread reads this list, so both sides
// lock capturedMutex.
QStringList capturedWarnings;

// Installed only around the pen's destruction in the last test; debug and info messages are
// dropped, so only warnings or worse reach the list and fail that test.
void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    QMutexLocker lock(&capturedMutex);
    capturedWarnings.append(message);
}

// The application answers at this address and the bootloader at the next one, so a client sees
// them as two separate endpoints.
constexpr quint64 appAddress = 0xC0FFEE000010;
constexpr quint64 dfuAddress = appAddress + 1;
// The longest value the default ATT MTU of 23 leaves (23 - 3). With the 135-byte init packet this
// gives seven packets: six of 20 bytes and one of 15.
constexpr int packetSize = 20;

// Removed events are matched by kind alone, because they identify the endpoint by id rather than
// by an endpoint address (see restartCommandOpensBootloader); Added and Updated events must also
// match the address.
bool hasEvent(const QVector<RecordingListener::Event> &events, Kind kind, quint64 address)
{
    for (const auto &event : events) {
        if (event.kind == kind && (kind == Kind::Removed || event.endpoint.address == address))
            return true;
    }
    return false;
}

} // namespace

// Registering these types lets them serve as QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(virtualpen::FaultPlan)
Q_DECLARE_METATYPE(virtualpen::PenConfig)
Q_DECLARE_METATYPE(virtualpen::AttStatus)

class VirtualPenTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void applicationMode();
    void attributeErrors_data();
    void attributeErrors();
    void restartCommandOpensBootloader();
    void onlyTheRestartCommandRestarts();
    void completeUpdateEndsInApplicationWithNewVersion_data();
    void completeUpdateEndsInApplicationWithNewVersion();
    void tamperedImageComesBackWithOldVersion();
    void controlPointNeedsNotifications();
    void answerFaults_data();
    void answerFaults();
    void chosenResultLeavesStateAlone();
    void lostNotifications();
    void lateNotifications_data();
    void lateNotifications();
    void receiptsAreNotified();
    void lostPackets_data();
    void lostPackets();
    void corruptedPacket();
    void wrongOffsetInNextChecksum();
    void disconnectAtByteCount();
    void reconnectAfterLinkLoss();
    void inactivityResetsIntoTheOldApplication_data();
    void inactivityResetsIntoTheOldApplication();
    void rulesOfTheBleBootloader_data();
    void rulesOfTheBleBootloader();
    void attMtuBoundsWrites_data();
    void attMtuBoundsWrites();
    void controlPointWriteCommandIsIgnored();
    void neverRestarts();
    void slowFinalExecute();
    void notificationArrivesBeforeWriteCompletes();
    void packetsWaitForConnectionEvents();
    void detachedListenerIsNotCalled();
    void concurrentClients();
    void destroyedWithPendingEvents();
    void destroyedWhileItsTimerRunsStopsItOnItsThread();

private:
    void startPen(PenConfig config = {});
    void enterBootloader();
    std::optional<QByteArray> request(const QByteArray &bytes);
    void sendPackets(const QByteArray &data);
    void sendInitPacket(const QByteArray &initPacket);
    void sendImage(const QByteArray &image, QByteArray &lastAnswer);

    // Recreated by init for every test; the pen holds a raw pointer to it, which is why cleanup
    // destroys the pen first.
    std::unique_ptr<RecordingListener> m_listener;
    std::unique_ptr<VirtualPen> m_pen;
};

void VirtualPenTest::init()
{
    m_listener = std::make_unique<RecordingListener>();
}

void VirtualPenTest::cleanup()
{
    m_pen.reset(); // stops the pen's thread before its listener goes
    m_listener.reset();
}

void VirtualPenTest::startPen(PenConfig config)
{
    m_pen = std::make_unique<VirtualPen>(std::move(config));
    // The listener is attached before power-on so that the application's Added event is recorded.
    m_pen->setListener(m_listener.get());
    m_pen->powerOn();
    // Returns once power-on has been reported, so every test starts with exactly one event: the
    // application's Added.
    QVERIFY(m_listener->waitForEventCount(1));
}

void VirtualPenTest::enterBootloader()
{
    // A single zero byte on the pen command is the restart command; other values are accepted and
    // do nothing (see onlyTheRestartCommandRestarts).
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    // The restart happens later on the pen's thread, so wait until the bootloader endpoint is
    // reported at dfuAddress.
    QVERIFY(m_listener->waitFor([](const auto &events) { return hasEvent(events, Kind::Added, dfuAddress); }));
    // The control point refuses requests with CccdImproperlyConfigured until notifications are on,
    // so every bootloader test gets them enabled here.
    QCOMPARE(m_pen->setNotify(dfuAddress, uuids::dfuControlPoint(), true), AttStatus::Success);
}

std::optional<QByteArray> VirtualPenTest::request(const QByteArray &bytes)
{
    // A refused write gives nullopt, and so does a missing notification from takeNotification; a
    // caller comparing against an expected answer sees either as a mismatch.
    if (m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes, WriteType::WithResponse) != AttStatus::Success)
        return std::nullopt;
    return m_listener->takeNotification();
}

void VirtualPenTest::sendPackets(const QByteArray &data)
{
    // Slices of packetSize bytes, the last possibly shorter: 135 bytes become six writes of 20 and
    // one of 15. Statuses are not checked here; tests that care about them write packets
    // themselves.
    for (int at = 0; at < data.size(); at += packetSize)
        m_pen->write(dfuAddress, uuids::dfuPacket(), data.mid(at, packetSize), WriteType::WithoutResponse);
}

void VirtualPenTest::sendInitPacket(const QByteArray &initPacket)
{
    // Receipts are switched off so that no receipt notification can sit ahead of the Checksum
    // answer that request takes next.
    QCOMPARE(request(setPrn(0)), success(0x02));
    // Create, packets, Checksum, Execute: the answers echo opcodes 0x01, 0x03 and 0x04, as
    // setPrn's answer echoes 0x02.
    QCOMPARE(request(create(commandObject, quint32(initPacket.size()))), success(0x01));
    sendPackets(initPacket);
    // Checksum reports the bytes received so far and their CRC; for the whole init packet that is
    // 135 and crcOf of all of it.
    QCOMPARE(request(checksum()), checksumAnswer(quint32(initPacket.size()), crcOf(initPacket)));
    QCOMPARE(request(execute()), success(0x04));
}

void VirtualPenTest::sendImage(const QByteArray &image, QByteArray &lastAnswer)
{
    // Select on the data object must report a maximum object size of 4096, with nothing received
    // yet: offset 0 and CRC 0.
    QCOMPARE(request(select(dataObject)), selectAnswer(4096, 0, 0));
    // The image goes in objects of up to 4096 bytes, and the last object is shorter.
    for (int at = 0; at < image.size(); at += 4096) {
        const QByteArray object = image.mid(at, 4096);
        QCOMPARE(request(create(dataObject, quint32(object.size()))), success(0x01));
        sendPackets(object);
        // Offset and CRC are cumulative over the image, not per object: after the second object,
        // Checksum must report 8192 and the CRC of image.left(8192).
        const quint32 end = quint32(at + object.size());
        QCOMPARE(request(checksum()), checksumAnswer(end, crcOf(image.left(int(end)))));
        // Only the last Execute's answer is kept for the caller; a missing answer becomes an empty
        // array.
        lastAnswer = request(execute()).value_or(QByteArray());
    }
}

void VirtualPenTest::applicationMode()
{
    startPen();
    // value(0) yields a default event when nothing was recorded, so the checks below fail rather
    // than index out of range.
    const auto added = m_listener->events().value(0);
    QCOMPARE(added.kind, Kind::Added);
    QCOMPARE(added.endpoint.name, QStringLiteral("VX Zaro Pen"));
    QCOMPARE(added.endpoint.address, appAddress);
    QVERIFY(added.endpoint.paired);
    QCOMPARE(m_pen->endpoints().size(), 1);
    QCOMPARE(m_pen->endpoints().value(0).id, added.endpoint.id);
    QCOMPARE(m_pen->mode(), PenMode::Application);
    QVERIFY(m_pen->isReachable(appAddress));
    // While the application runs, nothing answers at the bootloader address and no services are
    // listed there.
    QVERIFY(!m_pen->isReachable(dfuAddress));
    QVERIFY(!m_pen->services(dfuAddress));

    const auto services = m_pen->services(appAddress);
    QVERIFY(services);
    QCOMPARE(services->size(), 2);
    QCOMPARE(services->value(0).uuid, QUuid(QStringLiteral("{0000180a-0000-1000-8000-00805f9b34fb}")));
    QCOMPARE(services->value(0).characteristics.value(0).uuid, QUuid(QStringLiteral("{00002a50-0000-1000-8000-00805f9b34fb}")));
    QVERIFY(services->value(0).characteristics.value(0).read);
    QCOMPARE(services->value(1).uuid, QUuid(QStringLiteral("{00001523-2012-efde-1523-785feabcd123}")));
    const CharacteristicInfo command = services->value(1).characteristics.value(0);
    QCOMPARE(command.uuid, QUuid(QStringLiteral("{00001524-2012-efde-1523-785feabcd123}")));
    QVERIFY(command.writeWithoutResponse && !command.write && !command.read);

    // The PnP ID is 7 bytes; bytes 5 and 6 hold the firmware version, low byte first, so 80 and 0
    // mean version 80.
    const ReadResult pnp = m_pen->read(appAddress, uuids::pnpId());
    QCOMPARE(pnp.status, AttStatus::Success);
    QCOMPARE(pnp.value.size(), 7);
    QCOMPARE(quint8(pnp.value.at(0)), quint8(0x01));
    QCOMPARE(quint8(pnp.value.at(5)), quint8(80));
    QCOMPARE(quint8(pnp.value.at(6)), quint8(0));
}

void VirtualPenTest::attributeErrors_data()
{
    QTest::addColumn<bool>("inBootloader");
    QTest::addColumn<quint64>("address");
    QTest::addColumn<QUuid>("characteristic");
    // 0 read, 1 write request, 2 write command, 3 notify, 4 and 5: write command and request
    // of 21 bytes
    QTest::addColumn<int>("operation");
    QTest::addColumn<AttStatus>("status");

    // Each row gives the mode, the target, the operation and the status the pen must return; every
    // refused operation must also leave the write record empty.
    QTest::newRow("app: read the command") << false << appAddress << uuids::penCommand() << 0 << AttStatus::ReadNotPermitted;
    QTest::newRow("app: write request to the command") << false << appAddress << uuids::penCommand() << 1 << AttStatus::WriteNotPermitted;
    QTest::newRow("app: write the PnP ID") << false << appAddress << uuids::pnpId() << 2 << AttStatus::WriteNotPermitted;
    QTest::newRow("app: notify the PnP ID") << false << appAddress << uuids::pnpId() << 3 << AttStatus::RequestNotSupported;
    QTest::newRow("app: control point absent") << false << appAddress << uuids::dfuControlPoint() << 1 << AttStatus::InvalidHandle;
    // Before the restart nothing answers at dfuAddress, so the status is Unreachable rather than
    // an attribute error.
    QTest::newRow("app: nobody at the bootloader address") << false << dfuAddress << uuids::dfuControlPoint() << 1 << AttStatus::Unreachable;
    QTest::newRow("dfu: write request to the packet") << true << dfuAddress << uuids::dfuPacket() << 1 << AttStatus::WriteNotPermitted;
    QTest::newRow("dfu: read the control point") << true << dfuAddress << uuids::dfuControlPoint() << 0 << AttStatus::ReadNotPermitted;
    QTest::newRow("dfu: notify the packet") << true << dfuAddress << uuids::dfuPacket() << 3 << AttStatus::RequestNotSupported;
    QTest::newRow("dfu: PnP ID absent") << true << dfuAddress << uuids::pnpId() << 0 << AttStatus::InvalidHandle;
    // After the restart the application address is gone as well, so reading it is Unreachable, not
    // InvalidHandle.
    QTest::newRow("dfu: application gone") << true << appAddress << uuids::pnpId() << 0 << AttStatus::Unreachable;
    // The client's stack refuses a value longer than the ATT MTU leaves (23 - 3 by default).
    QTest::newRow("dfu: 21-byte packet") << true << dfuAddress << uuids::dfuPacket() << 4 << AttStatus::InvalidAttributeValueLength;
    QTest::newRow("dfu: 21-byte request") << true << dfuAddress << uuids::dfuControlPoint() << 5 << AttStatus::InvalidAttributeValueLength;
    QTest::newRow("app: 21-byte command") << false << appAddress << uuids::penCommand() << 4 << AttStatus::InvalidAttributeValueLength;
}

void VirtualPenTest::attributeErrors()
{
    QFETCH(bool, inBootloader);
    QFETCH(quint64, address);
    QFETCH(QUuid, characteristic);
    QFETCH(int, operation);
    QFETCH(AttStatus, status);
    startPen();
    if (inBootloader)
        enterBootloader();
    // Without clearing, enterBootloader's writes would be in the record; clearing it lets the last
    // check show that a refused operation is not recorded.
    m_pen->clearReceivedWrites();
    const QByteArray value(1, '\x01');
    AttStatus actual = AttStatus::Success;
    switch (operation) {
    case 0: actual = m_pen->read(address, characteristic).status; break;
    case 1: actual = m_pen->write(address, characteristic, value, WriteType::WithResponse); break;
    case 2: actual = m_pen->write(address, characteristic, value, WriteType::WithoutResponse); break;
    case 3: actual = m_pen->setNotify(address, characteristic, true); break;
    case 4: actual = m_pen->write(address, characteristic, QByteArray(21, '\x01'), WriteType::WithoutResponse); break;
    default: actual = m_pen->write(address, characteristic, QByteArray(21, '\x01'), WriteType::WithResponse); break;
    }
    // Comparing names rather than enum values makes a failure print readable statuses.
    QCOMPARE(attStatusName(actual), attStatusName(status));
    QVERIFY(m_pen->receivedWrites().isEmpty());
}

void VirtualPenTest::restartCommandOpensBootloader()
{
    PenConfig config;
    // Short delays keep both the restart and the signal-strength update inside the wait below.
    config.restartDelayMs = 5;
    config.rssiDelayMs = 5;
    startPen(config);
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    // Four events: the application's Added, its Removed, the bootloader's Added, then an Updated
    // that carries the bootloader's RSSI.
    QVERIFY(m_listener->waitForEventCount(4));
    const auto events = m_listener->events();
    QCOMPARE(events.size(), 4);
    QCOMPARE(events.at(1).kind, Kind::Removed);
    QCOMPARE(events.at(1).id, events.at(0).endpoint.id);
    QCOMPARE(events.at(2).kind, Kind::Added);
    QCOMPARE(events.at(2).endpoint.name, QStringLiteral("CalvoraOTA"));
    QCOMPARE(events.at(2).endpoint.address, dfuAddress);
    QVERIFY(!events.at(2).endpoint.paired);
    // The bootloader is first announced without signal strength; the RSSI of -58 arrives only with
    // the Updated event.
    QVERIFY(!events.at(2).endpoint.rssi);
    // The bootloader gets its own endpoint id, distinct from the application's.
    QVERIFY(events.at(2).endpoint.id != events.at(0).endpoint.id);
    QCOMPARE(events.at(3).kind, Kind::Updated);
    QCOMPARE(events.at(3).id, events.at(2).endpoint.id);
    QCOMPARE(events.at(3).endpoint.rssi.value_or(0), qint16(-58));

    QCOMPARE(m_pen->mode(), PenMode::Bootloader);
    QVERIFY(!m_pen->isReachable(appAddress));
    const auto services = m_pen->services(dfuAddress);
    QVERIFY(services);
    QCOMPARE(services->value(0).uuid, QUuid(QStringLiteral("{0000fe59-0000-1000-8000-00805f9b34fb}")));
    const auto characteristics = services->value(0).characteristics;
    QCOMPARE(characteristics.value(0).uuid, QUuid(QStringLiteral("{8ec90001-f315-4f60-9fb8-838830daea50}")));
    QVERIFY(characteristics.value(0).write && characteristics.value(0).notify);
    QCOMPARE(characteristics.value(1).uuid, QUuid(QStringLiteral("{8ec90002-f315-4f60-9fb8-838830daea50}")));
    QVERIFY(characteristics.value(1).writeWithoutResponse);

    // The record holds exactly the restart command, with its address, characteristic, value and
    // write type.
    const auto writes = m_pen->receivedWrites();
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes.at(0).address, appAddress);
    QCOMPARE(writes.at(0).characteristic, uuids::penCommand());
    QCOMPARE(writes.at(0).bytes, QByteArray(1, '\0'));
    QCOMPARE(writes.at(0).type, WriteType::WithoutResponse);
}

void VirtualPenTest::onlyTheRestartCommandRestarts()
{
    startPen();
    // A single 0x01, two zero bytes and an empty value are all accepted as write commands, but
    // none of them restarts the pen.
    for (const QByteArray &value : {QByteArray(1, '\x01'), QByteArray(2, '\0'), QByteArray()}) {
        QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), value, WriteType::WithoutResponse),
                 AttStatus::Success);
    }
    // Had any of them restarted the pen, the application would be gone by now.
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    // Three events: the application's Added, its Removed, and the bootloader's Added, all caused
    // by the fourth write.
    QVERIFY(m_listener->waitForEventCount(3));
    // All four writes are recorded, including the three that had no effect.
    QCOMPARE(m_pen->receivedWrites().size(), 4);
    QCOMPARE(m_listener->events().at(2).endpoint.address, dfuAddress);
}

void VirtualPenTest::completeUpdateEndsInApplicationWithNewVersion_data()
{
    QTest::addColumn<PenConfig>("config");

    PenConfig fast;
    // Only the restart delay is shortened; the link keeps its defaults.
    fast.restartDelayMs = 3;
    QTest::newRow("no link delays") << fast;
    // The final Execute's write must still complete although the pen resets right after it.
    PenConfig slowResponses;
    slowResponses.link.writeResponseLatencyMs = 2;
    QTest::newRow("slow write responses") << slowResponses;
    // Connection events every 2 ms carry up to six packets each, and answers are delayed by 1 ms.
    PenConfig radio;
    radio.link.connectionIntervalMs = 2;
    radio.link.packetsPerEvent = 6;
    radio.link.answerLatencyMs = 1;
    QTest::newRow("connection events") << radio;
}

void VirtualPenTest::completeUpdateEndsInApplicationWithNewVersion()
{
    QFETCH(PenConfig, config);
    startPen(config);
    enterBootloader();
    sendInitPacket(TestPackage::shippedInitPacket());
    QByteArray lastAnswer;
    sendImage(TestPackage::shippedImage(), lastAnswer);
    // The final Execute is answered with success before the pen leaves the bootloader.
    QCOMPARE(lastAnswer, success(0x04));

    // Wait until the application is back at appAddress as the last event; the event just before it
    // must then be the bootloader's removal.
    QVERIFY(m_listener->waitFor([](const auto &events) {
        return !events.isEmpty() && events.last().kind == Kind::Added && events.last().endpoint.address == appAddress;
    }));
    const auto events = m_listener->events();
    QCOMPARE(events.at(events.size() - 2).kind, Kind::Removed);
    QVERIFY(events.last().endpoint.paired);
    QCOMPARE(m_pen->mode(), PenMode::Application);
    // The shipped image carries version 100, replacing the starting version 80.
    QCOMPARE(m_pen->firmwareVersion(), quint16(100));
    const ReadResult pnp = m_pen->read(appAddress, uuids::pnpId());
    QCOMPARE(pnp.status, AttStatus::Success);
    // Bytes 5 and 6 are combined low byte first: 100 and 0 give 100.
    QCOMPARE(quint8(pnp.value.at(5)) | quint8(pnp.value.at(6)) << 8, 100);
    QVERIFY(!m_pen->isReachable(dfuAddress));

    // The record holds the whole conversation in order: 16 objects of 20-byte packets.
    const auto writes = m_pen->receivedWrites();
    // Each of the first 15 objects is 4096 bytes, which is 205 packets (204 of 20 bytes and one of
    // 16); the last object takes 110 packets.
    const int imagePackets = 15 * 205 + 110;
    // One restart command, four control writes and seven packets for the init packet, one Select,
    // then Create, Checksum and Execute for each of the 16 objects, plus every image packet.
    QCOMPARE(writes.size(), 1 + 4 + 7 + 1 + 16 * 3 + imagePackets);
    QCOMPARE(writes.at(1).bytes, setPrn(0));
    // Index 0 is the restart command, so the update's writes begin at index 1.
    QCOMPARE(writes.at(2).bytes, create(commandObject, 135));
    QCOMPARE(writes.at(3).characteristic, uuids::dfuPacket());
    QCOMPARE(writes.last().bytes, execute());
}

void VirtualPenTest::tamperedImageComesBackWithOldVersion()
{
    startPen();
    enterBootloader();
    sendInitPacket(TestPackage::shippedInitPacket());
    QByteArray image = TestPackage::shippedImage();
    // Flipping one bit in the first object changes every cumulative CRC. sendImage compares
    // Checksum against the tampered bytes, so the transfer itself still passes.
    image[100] = char(image.at(100) ^ 0x04);
    QByteArray lastAnswer;
    sendImage(image, lastAnswer);
    // The final Execute fails with result 0x0B followed by extended error byte 0x0C, the same
    // layout as the chosen-extended-error row in answerFaults.
    QCOMPARE(lastAnswer.toHex(' '), bytes({0x60, 0x04, 0x0B, 0x0C}).toHex(' '));
    QVERIFY(m_listener->waitFor([](const auto &events) {
        return events.last().kind == Kind::Added && events.last().endpoint.address == appAddress;
    }));
    // The pen comes back with the application it had, still version 80.
    QCOMPARE(m_pen->firmwareVersion(), quint16(80));
}

void VirtualPenTest::controlPointNeedsNotifications()
{
    startPen();
    enterBootloader();
    // With notifications off, the next request is refused at the ATT level.
    QCOMPARE(m_pen->setNotify(dfuAddress, uuids::dfuControlPoint(), false), AttStatus::Success);
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), create(commandObject, 135), WriteType::WithResponse),
             AttStatus::CccdImproperlyConfigured);
    QCOMPARE(m_pen->setNotify(dfuAddress, uuids::dfuControlPoint(), true), AttStatus::Success);
    // Select shows that no command object exists, so the refused Create had no effect on the
    // bootloader.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 0, 0));
    // Only the Select answer was notified.
    QCOMPARE(m_listener->notifications().size(), 1);
}

void VirtualPenTest::answerFaults_data()
{
    QTest::addColumn<FaultPlan>("faults");
    QTest::addColumn<QByteArray>("answerHead");
    QTest::addColumn<bool>("carriesOffsetAndCrc");

    FaultPlan truncated;
    // Cutting the Checksum answer to 3 bytes leaves the header that success(0x03) builds, without
    // offset or CRC.
    truncated.truncateAnswerOpcode = 0x03;
    truncated.truncateAnswerTo = 3;
    QTest::newRow("short answer") << truncated << success(0x03) << false;

    FaultPlan wrongCode;
    wrongCode.malformAnswerOpcode = 0x03;
    wrongCode.malformKind = MalformedAnswer::WrongResponseCode;
    // The response code is 0x61 instead of 0x60, and the offset and CRC follow as usual.
    QTest::newRow("wrong response code") << wrongCode << bytes({0x61, 0x03, 0x01}) << true;

    FaultPlan wrongEcho;
    wrongEcho.malformAnswerOpcode = 0x03;
    wrongEcho.malformKind = MalformedAnswer::WrongOpcodeEcho;
    // The answer echoes opcode 0x02 instead of Checksum's 0x03.
    QTest::newRow("wrong opcode echo") << wrongEcho << bytes({0x60, 0x02, 0x01}) << true;

    FaultPlan failed;
    failed.forcedResultOpcode = 0x03;
    failed.forcedResult = 0x0A;
    // A chosen result replaces the whole answer, so no offset or CRC follows it.
    QTest::newRow("chosen result") << failed << bytes({0x60, 0x03, 0x0A}) << false;

    FaultPlan extended;
    extended.forcedResultOpcode = 0x03;
    extended.forcedResult = 0x0B;
    extended.forcedExtendedError = 0x0D;
    // The chosen result is followed by one extended-error byte.
    QTest::newRow("chosen extended error") << extended << bytes({0x60, 0x03, 0x0B, 0x0D}) << false;
}

void VirtualPenTest::answerFaults()
{
    QFETCH(FaultPlan, faults);
    QFETCH(QByteArray, answerHead);
    QFETCH(bool, carriesOffsetAndCrc);
    startPen();
    enterBootloader();
    // 40 bytes are two packets of a 135-byte Create, so the object is still incomplete when the
    // faults apply.
    const QByteArray received = TestPackage::shippedInitPacket().left(40);
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(received);
    // Faults are set after the Create and the packets, so only the Checksum answer below is
    // touched.
    m_pen->setFaults(faults);
    QByteArray expected = answerHead;
    // Each withUint32 appends a 32-bit value: the malformed rows still carry offset 40 and the CRC
    // of the 40 bytes after their altered header.
    if (carriesOffsetAndCrc)
        expected = withUint32(withUint32(expected, 40), crcOf(received));
    // A missing answer compares as the text none in hex, which gives a readable failure.
    QCOMPARE(request(checksum()).value_or(QByteArray("none")).toHex(' '), expected.toHex(' '));
    // Other requests are answered as usual, and clearing the faults restores the answer.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 40, crcOf(received)));
    m_pen->setFaults({});
    QCOMPARE(request(checksum()), checksumAnswer(40, crcOf(received)));
}

void VirtualPenTest::chosenResultLeavesStateAlone()
{
    startPen();
    enterBootloader();
    const QByteArray received = TestPackage::shippedInitPacket().left(40);
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(received);
    FaultPlan faults;
    // The Create (opcode 0x01) is answered with result 0x04 without being carried out.
    faults.forcedResultOpcode = 0x01;
    faults.forcedResult = 0x04;
    m_pen->setFaults(faults);
    QCOMPARE(request(create(commandObject, 135)), bytes({0x60, 0x01, 0x04}));
    // A Create that reached the bootloader would have discarded the 40 bytes.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 40, crcOf(received)));
}

void VirtualPenTest::lostNotifications()
{
    startPen();
    enterBootloader();
    FaultPlan faults;
    // The next two notifications are dropped, while the writes themselves still succeed.
    faults.dropNextNotifications = 2;
    m_pen->setFaults(faults);
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x09, 0x01}), WriteType::WithResponse), AttStatus::Success);
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x09, 0x02}), WriteType::WithResponse), AttStatus::Success);
    // The plan reads back as it was set; what it used up is kept apart.
    QCOMPARE(m_pen->faults().dropNextNotifications, 2);
    // Both 0x09 answers were dropped, so the first notification to arrive answers 0x0A.
    QCOMPARE(request(bytes({0x0A})), bytes({0x60, 0x0A, 0x02}));
    // Setting a plan again arms it afresh.
    m_pen->setFaults(faults);
    // Both 0x0B answers are dropped, because setting the plan again restarted its count at two.
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x0B}), WriteType::WithResponse), AttStatus::Success);
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x0B}), WriteType::WithResponse), AttStatus::Success);
    QCOMPARE(request(bytes({0x0A})), bytes({0x60, 0x0A, 0x02}));

    faults = {};
    // Every notification is dropped until the plan is cleared.
    faults.dropAllNotifications = true;
    m_pen->setFaults(faults);
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x00}), WriteType::WithResponse), AttStatus::Success);
    m_pen->setFaults({});
    QCOMPARE(request(bytes({0x07})), bytes({0x60, 0x07, 0x02}));
    // Only the two 0x0A answers and the 0x07 answer were delivered; notifications() still lists
    // answers that takeNotification has already returned.
    QCOMPARE(m_listener->notifications().size(), 3);
}

void VirtualPenTest::lateNotifications_data()
{
    QTest::addColumn<PenConfig>("config");
    QTest::addColumn<int>("delayMs");

    PenConfig delayed;
    // Here a delay fault holds the answer back; in the next row the link's answer latency does.
    delayed.faults.notificationDelayMs = 150;
    QTest::newRow("delay fault") << delayed << 150;
    PenConfig slowRadio;
    slowRadio.link.answerLatencyMs = 120;
    QTest::newRow("answer latency") << slowRadio << 120;
}

void VirtualPenTest::lateNotifications()
{
    QFETCH(PenConfig, config);
    QFETCH(int, delayMs);
    startPen(config);
    enterBootloader();
    QElapsedTimer sinceWrite;
    sinceWrite.start();
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x09, 0x01}), WriteType::WithResponse), AttStatus::Success);
    // The answer may already be there if the write itself took long enough; in either case it must
    // not arrive before the delay has passed.
    const bool answeredYet = !m_listener->notifications().isEmpty();
    QVERIFY(!answeredYet || sinceWrite.elapsed() >= delayMs);
    QCOMPARE(m_listener->takeNotification(), bytes({0x60, 0x09, 0x02}));
    QVERIFY(sinceWrite.elapsed() >= delayMs);
}

void VirtualPenTest::receiptsAreNotified()
{
    startPen();
    enterBootloader();
    const QByteArray initPacket = TestPackage::shippedInitPacket();
    // With a receipt every two packets, 100 bytes (five packets) bring receipts after packets 2
    // and 4, at 40 and 80 bytes, each in the layout of a Checksum answer.
    QCOMPARE(request(setPrn(2)), success(0x02));
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(initPacket.left(100));
    QCOMPARE(m_listener->takeNotification(), checksumAnswer(40, crcOf(initPacket.left(40))));
    QCOMPARE(m_listener->takeNotification(), checksumAnswer(80, crcOf(initPacket.left(80))));
    // The fifth packet brings no receipt, so the next notification is the Checksum answer at 100.
    QCOMPARE(request(checksum()), checksumAnswer(100, crcOf(initPacket.left(100))));
}

void VirtualPenTest::lostPackets_data()
{
    QTest::addColumn<FaultPlan>("faults");
    QTest::addColumn<QVector<int>>("lostPackets");

    FaultPlan one;
    one.dropPacketIndex = 2;
    // Index 2 is the third packet: bytes 40 to 59 of the init packet.
    QTest::newRow("one packet") << one << QVector<int>{2};
    FaultPlan everyThird;
    everyThird.dropEveryNthPacket = 3;
    // Every third packet is lost, which is indices 2 and 5 of the seven.
    QTest::newRow("every third") << everyThird << QVector<int>{2, 5};
}

void VirtualPenTest::lostPackets()
{
    QFETCH(FaultPlan, faults);
    QFETCH(QVector<int>, lostPackets);
    startPen();
    enterBootloader();
    m_pen->setFaults(faults);
    const QByteArray initPacket = TestPackage::shippedInitPacket();
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(initPacket);
    QByteArray arrived;
    // Rebuilds what the bootloader received: 115 bytes with one packet lost, 95 with two.
    for (int index = 0; index * packetSize < initPacket.size(); ++index) {
        if (!lostPackets.contains(index))
            arrived += initPacket.mid(index * packetSize, packetSize);
    }
    QCOMPARE(request(checksum()), checksumAnswer(quint32(arrived.size()), crcOf(arrived)));
    // Execute refuses the incomplete command object with result 0x08.
    QCOMPARE(request(execute()), bytes({0x60, 0x04, 0x08}));
    // The record still shows every packet the client sent.
    int packetWrites = 0;
    for (const ReceivedWrite &write : m_pen->receivedWrites())
        packetWrites += write.characteristic == uuids::dfuPacket() ? 1 : 0;
    // 135 bytes always make seven packet writes, whether or not they were lost.
    QCOMPARE(packetWrites, 7);
}

void VirtualPenTest::corruptedPacket()
{
    startPen();
    enterBootloader();
    FaultPlan faults;
    faults.corruptPacketIndex = 1;
    faults.corruptByteOffset = 5;
    // Packet 1 covers bytes 20 to 39, so offset 5 within it is byte 25 of the init packet.
    faults.corruptXorMask = 0x10;
    m_pen->setFaults(faults);
    const QByteArray initPacket = TestPackage::shippedInitPacket();
    QByteArray corrupted = initPacket;
    corrupted[25] = char(corrupted.at(25) ^ 0x10);
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(initPacket);
    QCOMPARE(request(checksum()), checksumAnswer(135, crcOf(corrupted)));
    // The corrupted CRC must differ from the original, or the Checksum check above would not show
    // the corruption.
    QVERIFY(crcOf(corrupted) != crcOf(initPacket));
    QCOMPARE(request(execute()), bytes({0x60, 0x04, 0x05})); // the signature no longer verifies
}

void VirtualPenTest::wrongOffsetInNextChecksum()
{
    startPen();
    enterBootloader();
    FaultPlan faults;
    faults.wrongOffsetInNextChecksum = true;
    m_pen->setFaults(faults);
    const QByteArray initPacket = TestPackage::shippedInitPacket();
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(initPacket);
    // Only the offset is wrong: it is reported one packet short (135 - 20 = 115), while the CRC
    // covers all 135 bytes.
    QCOMPARE(request(checksum()), checksumAnswer(115, crcOf(initPacket)));
    QVERIFY(m_pen->faults().wrongOffsetInNextChecksum); // the plan stays as it was set
    // The fault affects a single Checksum, even though faults() still shows the flag set.
    QCOMPARE(request(checksum()), checksumAnswer(135, crcOf(initPacket)));
}

void VirtualPenTest::disconnectAtByteCount()
{
    PenConfig config;
    config.readvertiseDelayMs = 60000; // stays away for the whole test
    startPen(config);
    enterBootloader();
    FaultPlan faults;
    // The link drops once 100 packet bytes have arrived, which happens with the fifth 20-byte
    // packet.
    faults.disconnectAtPacketBytes = 100;
    m_pen->setFaults(faults);
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    const QByteArray initPacket = TestPackage::shippedInitPacket();
    // The packet that reaches the byte count was still delivered.
    for (int index = 0; index < 5; ++index) {
        QCOMPARE(m_pen->write(dfuAddress, uuids::dfuPacket(), initPacket.mid(index * 20, 20), WriteType::WithoutResponse),
                 AttStatus::Success);
    }
    // The sixth packet finds the pen gone.
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuPacket(), initPacket.mid(100, 20), WriteType::WithoutResponse),
             AttStatus::Unreachable);
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), checksum(), WriteType::WithResponse),
             AttStatus::Unreachable);
    QVERIFY(!m_pen->isReachable(dfuAddress));
    QVERIFY(!m_pen->services(dfuAddress));
    // No endpoint is advertised while the readvertise delay runs.
    QVERIFY(m_pen->endpoints().isEmpty());
    QVERIFY(m_listener->waitFor([](const auto &events) { return events.last().kind == Kind::Removed; }));
    // Only the Create answer was notified before the link dropped.
    QCOMPARE(m_listener->notifications().size(), 1);
}

// After a link loss the bootloader advertises again and keeps the init packet it accepted; the
// data it had received is gone, so a client reconnects and sends the image from its start.
void VirtualPenTest::reconnectAfterLinkLoss()
{
    startPen();
    enterBootloader();
    const QByteArray initPacket = TestPackage::shippedInitPacket();
    const QByteArray image = TestPackage::shippedImage();
    sendInitPacket(initPacket);
    // The first data object is created, filled and executed without a Checksum.
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    sendPackets(image.left(4096));
    QCOMPARE(request(execute()), success(0x04));
    FaultPlan faults;
    faults.disconnectAtPacketBytes = 1000; // over this link
    m_pen->setFaults(faults);
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    // Events from this point on are the ones caused by the link loss.
    const int eventsBefore = m_listener->events().size();
    // 1000 bytes are 50 packets, which reaches the disconnect count.
    sendPackets(image.mid(4096, 1000));

    // The first new event must be a removal, followed later by the bootloader reappearing at
    // dfuAddress.
    QVERIFY(m_listener->waitFor([eventsBefore](const auto &events) {
        return events.size() >= eventsBefore + 2 && events.at(eventsBefore).kind == Kind::Removed
               && hasEvent(events.mid(eventsBefore + 1), Kind::Added, dfuAddress);
    }));
    const auto readvertised = m_listener->events().at(eventsBefore + 1);
    QCOMPARE(readvertised.endpoint.name, QStringLiteral("CalvoraOTA"));
    QVERIFY(!readvertised.endpoint.paired);
    // Reachability is polled rather than taken from the Added event.
    QTRY_VERIFY(m_pen->isReachable(dfuAddress));
    QCOMPARE(m_pen->mode(), PenMode::Bootloader);

    // A new connection subscribes again before the control point answers.
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), select(commandObject), WriteType::WithResponse),
             AttStatus::CccdImproperlyConfigured);
    QCOMPARE(m_pen->setNotify(dfuAddress, uuids::dfuControlPoint(), true), AttStatus::Success);
    // The init packet survived the link loss: Select on the command object still reports 135 bytes
    // and their CRC.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 135, crcOf(initPacket)));
    // Executing the kept command object again is accepted.
    QCOMPARE(request(execute()), success(0x04));
    QByteArray lastAnswer;
    sendImage(image, lastAnswer); // checks that the data offset is back at 0
    QCOMPARE(lastAnswer, success(0x04));
    // The restart after the final Execute happens later, so the mode is polled.
    QTRY_COMPARE(m_pen->mode(), PenMode::Application);
    QCOMPARE(m_pen->firmwareVersion(), quint16(100));
}

// Without a Create of the command object or an executed data object, the bootloader resets
// after its inactivity timeout and the old application comes back.
void VirtualPenTest::inactivityResetsIntoTheOldApplication_data()
{
    QTest::addColumn<bool>("afterAnObject");
    QTest::newRow("nothing sent") << false;
    QTest::newRow("after an executed data object") << true;
}

void VirtualPenTest::inactivityResetsIntoTheOldApplication()
{
    QFETCH(bool, afterAnObject);
    constexpr int timeoutMs = 300;
    PenConfig config;
    config.inactivityTimeoutMs = timeoutMs;
    startPen(config);
    QElapsedTimer sinceActivity;
    // Starting the clock before the bootloader even exists only adds to the elapsed time, so the
    // lower bound checked below still holds.
    sinceActivity.start();
    enterBootloader();
    if (afterAnObject) {
        sendInitPacket(TestPackage::shippedInitPacket());
        QCOMPARE(request(create(dataObject, 4096)), success(0x01));
        sendPackets(TestPackage::shippedImage().left(4096));
        // The clock restarts just before the Execute, so the timing is measured from the executed
        // data object.
        sinceActivity.start();
        QCOMPARE(request(execute()), success(0x04));
    }
    QVERIFY(m_listener->waitFor([](const auto &events) {
        return events.last().kind == Kind::Added && events.last().endpoint.address == appAddress;
    }));
    // The reset must not come before the timeout has run.
    QVERIFY(sinceActivity.elapsed() >= timeoutMs);
    QCOMPARE(m_pen->mode(), PenMode::Application);
    // No update was completed, so the old version 80 comes back.
    QCOMPARE(m_pen->firmwareVersion(), quint16(80));
    QVERIFY(!m_pen->isReachable(dfuAddress));
    const ReadResult pnp = m_pen->read(appAddress, uuids::pnpId());
    QCOMPARE(quint8(pnp.value.at(5)), quint8(80));
}

void VirtualPenTest::rulesOfTheBleBootloader_data()
{
    QTest::addColumn<int>("index");
    // Rows are named after the shared rule cases; only the index is passed, and the test looks the
    // steps up again.
    const QVector<SecureDfuRuleCase> cases = secureDfuRuleCases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(qPrintable(cases.at(i).name)) << i;
}

void VirtualPenTest::rulesOfTheBleBootloader()
{
    QFETCH(int, index);
    startPen();
    enterBootloader();
    const QVector<SecureDfuStep> steps = secureDfuRuleCases().at(index).steps;
    for (int i = 0; i < steps.size(); ++i) {
        const SecureDfuStep &step = steps.at(i);
        // Step number and the first 8 bytes in hex, put in front of each failure message.
        const QByteArray context = QByteArray::number(i) + ": " + step.bytes.left(8).toHex(' ');
        const int notificationsBefore = m_listener->notifications().size();
        // A request step compares the control point's answer; a packet step sends the bytes and,
        // when an answer is expected, compares the receipt.
        if (step.kind == SecureDfuStep::Kind::Request) {
            const QByteArray answer = request(step.bytes).value_or(QByteArray("none"));
            QVERIFY2(answer.toHex(' ') == step.expected.toHex(' '), context + " answered " + answer.toHex(' '));
            continue;
        }
        sendPackets(step.bytes);
        if (!step.expected.isEmpty()) {
            const QByteArray receipt = m_listener->takeNotification().value_or(QByteArray("none"));
            QVERIFY2(receipt.toHex(' ') == step.expected.toHex(' '), context + " notified " + receipt.toHex(' '));
        }
        // With no link delays every notification is out before the write returns.
        QCOMPARE(m_listener->notifications().size(), notificationsBefore + (step.expected.isEmpty() ? 0 : 1));
    }
}

void VirtualPenTest::attMtuBoundsWrites_data()
{
    QTest::addColumn<int>("attMtu");
    QTest::addColumn<int>("longestValue");
    // The longest value is the ATT MTU minus 3, capped at 244: 185 gives 182, 517 gives 244, and
    // an MTU under 23 is treated as 23.
    QTest::newRow("no exchange") << 23 << 20;
    QTest::newRow("exchanged 185") << 185 << 182;
    QTest::newRow("the bootloader's largest") << 247 << 244;
    QTest::newRow("more than the bootloader takes") << 517 << 244;
    QTest::newRow("below the minimum") << 10 << 20;
}

void VirtualPenTest::attMtuBoundsWrites()
{
    QFETCH(int, attMtu);
    QFETCH(int, longestValue);
    PenConfig config;
    config.link.attMtu = attMtu;
    startPen(config);
    enterBootloader();
    // A 512-byte command object leaves room for every value tried here, the largest being 245
    // bytes.
    QCOMPARE(request(create(commandObject, 512)), success(0x01));
    // One byte longer than the link allows.
    const QByteArray data = TestPackage::shippedImage().left(longestValue + 1);
    m_pen->clearReceivedWrites();
    QCOMPARE(attStatusName(m_pen->write(dfuAddress, uuids::dfuPacket(), data, WriteType::WithoutResponse)),
             attStatusName(AttStatus::InvalidAttributeValueLength));
    QCOMPARE(attStatusName(m_pen->write(dfuAddress, uuids::dfuControlPoint(), checksum() + data, WriteType::WithResponse)),
             attStatusName(AttStatus::InvalidAttributeValueLength));
    // Refused writes leave no trace in the record.
    QVERIFY(m_pen->receivedWrites().isEmpty());
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuPacket(), data.left(longestValue), WriteType::WithoutResponse),
             AttStatus::Success);
    // The longest allowed value is taken whole: Checksum reports exactly longestValue bytes.
    QCOMPARE(request(checksum()), checksumAnswer(quint32(longestValue), crcOf(data.left(longestValue))));
}

void VirtualPenTest::controlPointWriteCommandIsIgnored()
{
    startPen();
    enterBootloader();
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), create(commandObject, 135), WriteType::WithoutResponse),
             AttStatus::Success);
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x0C}), WriteType::WithoutResponse),
             AttStatus::Success);
    // No answer, and no Create or Abort happened: the next request is answered first, and the
    // bootloader still has no command object.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 0, 0));
    // Only the Select was answered; the two write commands got no notification.
    QCOMPARE(m_listener->notifications().size(), 1);
    QCOMPARE(m_pen->mode(), PenMode::Bootloader);
    // The restart command, the two ignored write commands and the Select: ignored writes are still
    // recorded.
    QCOMPARE(m_pen->receivedWrites().size(), 1 + 3);
}

void VirtualPenTest::neverRestarts()
{
    PenConfig config;
    // Set in the config, the fault is active from power-on.
    config.faults.neverRestartToBootloader = true;
    startPen(config);
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    // Still there to answer a read, and still there after a second command.
    QCOMPARE(m_pen->read(appAddress, uuids::pnpId()).status, AttStatus::Success);
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    // Clearing the plan lets the third command restart the pen.
    m_pen->setFaults({});
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    // One restart: application gone, bootloader there, then its signal strength.
    QVERIFY(m_listener->waitForEventCount(4));
    // Exactly four events, so neither of the earlier commands restarted the pen late.
    QCOMPARE(m_listener->events().size(), 4);
    QCOMPARE(m_pen->mode(), PenMode::Bootloader);
}

void VirtualPenTest::slowFinalExecute()
{
    startPen();
    enterBootloader();
    sendInitPacket(TestPackage::shippedInitPacket());
    const QByteArray image = TestPackage::shippedImage();
    FaultPlan faults;
    // Only the Execute that completes the image is held back by 200 ms.
    faults.slowFinalExecuteMs = 200;
    m_pen->setFaults(faults);
    // Objects before the last are answered at once even so.
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    sendPackets(image.left(4096));
    QCOMPARE(request(execute()), success(0x04));
    QElapsedTimer sinceLastExecute;
    for (int at = 4096; at < image.size(); at += 4096) {
        const QByteArray object = image.mid(at, 4096);
        QCOMPARE(request(create(dataObject, quint32(object.size()))), success(0x01));
        sendPackets(object);
        // Another object follows whenever at + 4096 is still inside the image.
        if (at + 4096 < image.size()) {
            QCOMPARE(request(execute()), success(0x04));
            continue;
        }
        sinceLastExecute.start();
        QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), execute(), WriteType::WithResponse), AttStatus::Success);
        // If the pen has already left the bootloader when the write returns, at least 200 ms must
        // have passed.
        const bool restartedYet = m_pen->mode() != PenMode::Bootloader;
        QVERIFY(!restartedYet || sinceLastExecute.elapsed() >= 200);
        QCOMPARE(m_listener->takeNotification(), success(0x04));
        QVERIFY(sinceLastExecute.elapsed() >= 200);
    }
    QTRY_COMPARE(m_pen->mode(), PenMode::Application);
}

void VirtualPenTest::notificationArrivesBeforeWriteCompletes()
{
    PenConfig config;
    config.link.answerLatencyMs = 0;
    // The answer is sent at once, while the write's own response takes 100 ms.
    config.link.writeResponseLatencyMs = 100;
    startPen(config);
    enterBootloader();
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x09, 0x42}), WriteType::WithResponse),
             AttStatus::Success);
    // Delivered while the write was still being awaited.
    QCOMPARE(m_listener->notifications(), QVector<QByteArray>{bytes({0x60, 0x09, 0x02})});
}

void VirtualPenTest::packetsWaitForConnectionEvents()
{
    PenConfig config;
    config.link.connectionIntervalMs = 20;
    config.link.packetsPerEvent = 2;
    startPen(config);
    enterBootloader();
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    const QByteArray sent = TestPackage::shippedInitPacket().left(120);
    // Six packets fill three connection events, the first of which may be at once. A packet
    // write returns when the transmit queue has room: after the event before its own.
    QElapsedTimer sending;
    sending.start();
    sendPackets(sent);
    QVERIFY(sending.elapsed() >= 20);
    // The request goes in the fourth event and its response comes back in the fifth.
    QCOMPARE(request(checksum()), checksumAnswer(120, crcOf(sent)));
    QVERIFY(sending.elapsed() >= 80);

    // The record tells the event that carried each write, on the pen's own clock: in order, on
    // the interval's multiples, at most two packets to an event, and each request alone in its own.
    const auto writes = m_pen->receivedWrites();
    QVERIFY(writes.size() >= 8);
    const auto last = writes.mid(writes.size() - 8); // create, six packets, checksum
    QMap<qint64, int> perEvent;
    for (int i = 0; i < last.size(); ++i) {
        // takenAt is in microseconds: 20'000 is the 20 ms interval, so every write sits on an
        // event boundary.
        QCOMPARE(last.at(i).takenAt % 20'000, qint64(0));
        if (i > 0)
            QVERIFY(last.at(i).takenAt >= last.at(i - 1).takenAt);
        ++perEvent[last.at(i).takenAt];
    }
    // The Create and the Checksum each had a connection event to themselves.
    QCOMPARE(perEvent.value(last.first().takenAt), 1);
    QCOMPARE(perEvent.value(last.last().takenAt), 1);
    // The six packets in between, at most two per event.
    for (int i = 1; i < 7; ++i)
        QVERIFY(perEvent.value(last.at(i).takenAt) <= 2);
    // Its response came back an interval after the event that carried it.
    QVERIFY(m_pen->now() >= last.last().takenAt + 20'000);
}

void VirtualPenTest::detachedListenerIsNotCalled()
{
    startPen();
    // Detached right after power-on, so the first listener hears nothing of the restart or the
    // answers.
    m_pen->setListener(nullptr);
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    QTRY_VERIFY(m_pen->isReachable(dfuAddress));
    QCOMPARE(m_pen->setNotify(dfuAddress, uuids::dfuControlPoint(), true), AttStatus::Success);
    // This answer is delivered while no listener is attached.
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x09, 0x01}), WriteType::WithResponse), AttStatus::Success);
    RecordingListener second;
    m_pen->setListener(&second);
    QCOMPARE(m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x0A}), WriteType::WithResponse), AttStatus::Success);
    // A listener sees what is delivered while it is attached, in order.
    QVERIFY(second.waitFor([](const auto &events) {
        return !events.isEmpty() && events.last().value == bytes({0x60, 0x0A, 0x02});
    }));
    // Detached before the local listener goes out of scope at the end of the test.
    m_pen->setListener(nullptr);
    // The first listener saw only the application's Added.
    QCOMPARE(m_listener->events().size(), 1);
}

void VirtualPenTest::concurrentClients()
{
    startPen();
    enterBootloader();
    std::atomic<int> failures{0};
    QVector<QThread *> threads;
    for (int t = 0; t < 4; ++t) {
        threads.append(QThread::create([this, t, &failures] {
            for (int i = 0; i < 50; ++i) {
                // Four threads each send 50 requests, with distinct second bytes 0 to 199, and
                // read the services between requests.
                if (m_pen->write(dfuAddress, uuids::dfuControlPoint(), bytes({0x09, t * 50 + i}),
                                 WriteType::WithResponse) != AttStatus::Success)
                    ++failures;
                if (!m_pen->services(dfuAddress))
                    ++failures;
            }
        }));
        threads.last()->start();
    }
    for (QThread *thread : threads) {
        QVERIFY(thread->wait(10000));
        delete thread;
    }
    QCOMPARE(failures.load(), 0);
    // The restart's endpoint events plus one answer per request make at least 204 events.
    QVERIFY(m_listener->waitFor([](const auto &events) { return events.size() >= 4 + 200; }));
    // The restart command plus all 200 requests, none lost to the concurrent writers.
    QCOMPARE(m_pen->receivedWrites().size(), 1 + 200);
}

void VirtualPenTest::destroyedWithPendingEvents()
{
    PenConfig config;
    // The restart is a minute away, so the pen is destroyed while it is still queued.
    config.restartDelayMs = 60000;
    startPen(config);
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    m_pen.reset();
    // The queued restart never reported anything: only the Added from power-on is there.
    QCOMPARE(m_listener->events().size(), 1);
}

// The pen's scheduler waits for the next queued event with a timer that lives on the pen's
// thread; destroying the pen while that timer runs must stop it there, not from the caller's
// thread (which Qt refuses with a warning, leaving the timer registered).
void VirtualPenTest::destroyedWhileItsTimerRunsStopsItOnItsThread()
{
    PenConfig config;
    config.restartDelayMs = 60000;
    config.link.writeResponseLatencyMs = 1;
    startPen(config);
    QCOMPARE(m_pen->write(appAddress, uuids::penCommand(), QByteArray(1, '\0'), WriteType::WithoutResponse),
             AttStatus::Success);
    // Each read waits for the pen's thread to pass a point in time; the second can only pass
    // after the pass that armed the timer for the restart, a minute away, has finished.
    QCOMPARE(m_pen->read(appAddress, uuids::pnpId()).status, AttStatus::Success);
    QCOMPARE(m_pen->read(appAddress, uuids::pnpId()).status, AttStatus::Success);

    {
        QMutexLocker lock(&capturedMutex);
        // Cleared under the lock, since the handler appends under the same lock.
        capturedWarnings.clear();
    }
    // Messages are captured only while the pen is destroyed, which keeps unrelated messages out of
    // the check.
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    m_pen.reset();
    qInstallMessageHandler(previous);
    QMutexLocker lock(&capturedMutex);
    // Any warning during destruction fails the test and is printed.
    QVERIFY2(capturedWarnings.isEmpty(), qPrintable(capturedWarnings.join(QLatin1Char('\n'))));
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(VirtualPenTest)
#include "tst_virtualpen.moc"
