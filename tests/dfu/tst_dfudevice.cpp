// DfuDevice against the virtual pen: the whole transfer of the embedded package as the bytes on
// the wire show it, the outcome of every fault and refusal the pen can produce, and the
// invariant that completion is reported exactly when the pen activated the new image.
#include "bootloaderpen.h"
#include "penvalidators.h"
#include "standardoutputcapture.h"
#include "transferrun.h"

#include "dfu/dfudevice.h"

#include "platform/backend.h"
#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QResource>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <functional>

// Registering FaultPlan as a metatype lets QTest::addColumn and QFETCH carry whole fault plans
// through the data-driven rows below.
Q_DECLARE_METATYPE(virtualpen::FaultPlan)

namespace {

// Address of the pen in application mode, where no bootloader answers; only the no-bootloader rows
// use it.
constexpr quint64 penAddress = bootloaderpen::applicationAddress;
constexpr quint64 bootloaderAddress = bootloaderpen::address;
// Line the transfer prints to standard output each time a checksum answer reports an offset it did
// not expect; tests compare the captured output with this text repeated once per such answer.
const QByteArray offsetText = QByteArrayLiteral("Error, incorrect offset and retry once.");

// Picks the pen's validator: TestKey keeps the default one from the config, while the other two
// install validators that refuse the embedded package.
enum class Trust { TestKey, AnotherKey, AnotherDigest };

// Reads a file of the embedded package from the resource tree, or yields an empty array when it
// cannot be opened, so a missing resource fails initTestCase's size checks instead of failing
// later.
QByteArray embedded(const QString &name)
{
    QFile file(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives -1 for a missing file and its size otherwise, so an absent file (-1) and an empty one (0)
// stay apart, as the incomplete-package rows need.
qint64 resourceSize(const QString &name)
{
    QFile file(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/") + name);
    return file.exists() ? file.size() : -1;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Builds the Create request for a data object: bytes 01 02 followed by the size in four
// little-endian bytes. For example, 4096 = 0x1000 gives 01 02 00 10 00 00, and the last object's
// 2192 = 0x890 gives 01 02 90 08 00 00.
QByteArray createData(quint32 size)
{
    QByteArray bytes = hex("0102");
    for (int i = 0; i < 4; ++i)
        bytes.append(static_cast<char>((size >> (8 * i)) & 0xFF));
    return bytes;
}

// Keeps only writes to the bootloader's address on the given characteristic, in the order the pen
// received them, so writes to any other address never reach the comparisons.
QVector<virtualpen::ReceivedWrite> writesTo(const virtualpen::VirtualPen &pen, const QUuid &characteristic)
{
    QVector<virtualpen::ReceivedWrite> writes;
    for (const auto &write : pen.receivedWrites()) {
        if (write.address == bootloaderAddress && write.characteristic == characteristic)
            writes.append(write);
    }
    return writes;
}

// Reduces the control-point writes to their bytes, so whole request sequences compare with one
// QCOMPARE.
QVector<QByteArray> controlPointRequests(const virtualpen::VirtualPen &pen)
{
    QVector<QByteArray> requests;
    for (const auto &write : writesTo(pen, virtualpen::uuids::dfuControlPoint()))
        requests.append(write.bytes);
    return requests;
}

// A backend that only counts how often it is asked for a device.
class CountingBackend : public platform::Backend
{
public:
    // Atomic because the transfer may ask for a device from its worker thread while the test reads
    // the count afterwards.
    std::atomic<int> deviceRequests{0};
    QString name() const override { return QStringLiteral("counting"); }
    // Always answers with no device, so the count records every attempt to reach a device without
    // any link being made.
    std::shared_ptr<platform::BluetoothLEDevice> deviceFromAddress(quint64) override
    {
        ++deviceRequests;
        return nullptr;
    }
    std::shared_ptr<platform::DeviceWatcher> createWatcher(const QString &, const QStringList &,
                                                           platform::DeviceInformationKind) override
    {
        return nullptr;
    }
};

// Collects what the transfer logs, from whichever thread it logs on.
struct LogCollector
{
    // Guards lines, because the handler can run on the worker thread while the test thread clears
    // or reads them.
    static QMutex mutex;
    static QStringList lines;
    // Handler that was installed before this one; messages from categories outside vx.dfu go on to
    // it unchanged.
    static QtMessageHandler previous;

    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The prefix test also takes any subcategory whose name begins with vx.dfu.
        if (context.category && QByteArray(context.category).startsWith("vx.dfu")) {
            QMutexLocker lock(&mutex);
            lines.append(message);
            return;
        }
        previous(type, context, message);
    }
};
// Static members need one definition outside the struct.
QMutex LogCollector::mutex;
QStringList LogCollector::lines;
QtMessageHandler LogCollector::previous = nullptr;

} // namespace

Q_DECLARE_METATYPE(Trust)

class DfuDeviceTest : public QObject
{
    Q_OBJECT

    std::shared_ptr<virtualpen::VirtualPen> pen;
    // Recreated for every test by init(), so each test's recorder starts with no signals and no
    // progress.
    std::unique_ptr<TransferRun> run;
    // Both halves of the embedded package are loaded once in initTestCase and serve as the
    // reference for the bytes on the wire.
    QByteArray initPacket;
    QByteArray image;

    // Most tests use the default config; a null pen makes the caller's QVERIFY fail before any
    // transfer starts.
    bool startPenInBootloader(const virtualpen::PenConfig &config = {})
    {
        pen = bootloaderpen::start(config);
        return pen != nullptr;
    }

    // Arms faults on the worker's thread once progress reaches `percent`, before the next packet.
    std::function<void(DfuDevice *)> armAt(float percent, const virtualpen::FaultPlan &faults)
    {
        // The pen is captured as a shared_ptr copy so the lambda keeps it alive. The shared flag
        // makes the faults arm only once, even though uploadProgress fires for every image packet.
        // The direct connection runs the slot on the emitting worker thread, right when the
        // progress is emitted.
        return [pen = pen, percent, faults](DfuDevice *worker) {
            auto armed = std::make_shared<bool>(false);
            QObject::connect(
                worker, &DfuDevice::uploadProgress, worker,
                [pen, percent, faults, armed](const float &value) {
                    // The first progress value at or above percent arms the faults. armAt(0.0f)
                    // therefore arms with the first image packet, after the whole init packet has
                    // gone through.
                    if (!*armed && value >= percent) {
                        *armed = true;
                        pen->setFaults(faults);
                    }
                },
                Qt::DirectConnection);
        };
    }


private slots:
    // Q_INIT_RESOURCE registers the package built into the test. Later expectations depend on the
    // pinned sizes: 135 bytes of init packet, and 63632 = 15 * 4096 + 2192 bytes of image, which
    // makes 16 data objects.
    void initTestCase()
    {
        Q_INIT_RESOURCE(vxfirmwareupdategui);
        initPacket = embedded(QStringLiteral("Nibox-Ori.dat"));
        image = embedded(QStringLiteral("Nibox-Ori.bin"));
        QCOMPARE(initPacket.size(), 135);
        QCOMPARE(image.size(), 63632);
    }

    void init() { run = std::make_unique<TransferRun>(); }

    // Releases the run before uninitializing the platform, and the pen last.
    // theLogIsSilentUnlessSwitchedOn calls this together with init() to start its second pass
    // fresh.
    void cleanup()
    {
        run.reset();
        platform::uninitialize();
        pen.reset();
    }

    // methodOffset() skips QObject's own methods, so exactly the class's four methods are checked,
    // in declaration order. Normalizing the signature makes a const float & parameter compare as
    // float. The two parameter names are pinned as well.
    void theWindowFindsSignalsAndSlotInItsOrder()
    {
        const QMetaObject &meta = DfuDevice::staticMetaObject;
        const int first = meta.methodOffset();
        QCOMPARE(meta.methodCount() - first, 4);
        const QList<QPair<QMetaMethod::MethodType, QByteArray>> expected{
            {QMetaMethod::Signal, "uploadProgress(float)"},
            {QMetaMethod::Signal, "dfuUploadCompleted()"},
            {QMetaMethod::Signal, "handleDfuError(QString)"},
            {QMetaMethod::Slot, "startDFU()"},
        };
        for (int i = 0; i < expected.size(); ++i) {
            const QMetaMethod method = meta.method(first + i);
            QCOMPARE(method.methodType(), expected.at(i).first);
            QCOMPARE(QMetaObject::normalizedSignature(method.methodSignature()), expected.at(i).second);
        }
        QCOMPARE(meta.method(first).parameterNames().value(0), QByteArray("value"));
        QCOMPARE(meta.method(first + 2).parameterNames().value(0), QByteArray("message"));
    }

    // The untouched transfer must print nothing, end with completion alone, and leave the pen
    // running version 100 in application mode. QTRY polls because activation can follow the
    // completion signal.
    void theEmbeddedPackageIsVerifiedAndActivated()
    {
        QVERIFY(startPenInBootloader());
        StandardOutputCapture output;
        run->start(bootloaderAddress);
        QVERIFY(run->finish());
        QCOMPARE(output.finish(), QByteArray());
        QCOMPARE(run->recorder().endSignals, QStringList{TransferRecorder::completion()});
        QTRY_COMPARE(pen->firmwareVersion(), quint16(100));
        QCOMPARE(pen->mode(), virtualpen::PenMode::Application);

        // Control point: every request written with response, in this order.
        QVector<QByteArray> expected{hex("020000"), hex("010187000000"), hex("03"), hex("04"), hex("020000"),
                                     hex("0602")};
        // Each object adds its Create, a checksum request (03) and an Execute (04). The first 15
        // objects carry 4096 bytes each, and the 16th carries the remaining 2192.
        for (int object = 0; object < 16; ++object)
            expected << createData(object < 15 ? 4096 : 2192) << hex("03") << hex("04");
        QCOMPARE(controlPointRequests(*pen), expected);
        for (const auto &write : writesTo(*pen, virtualpen::uuids::dfuControlPoint()))
            QCOMPARE(write.type, virtualpen::WriteType::WithResponse);

        // Packets: written without response, 20 bytes each but the last of an object.
        const auto packets = writesTo(*pen, virtualpen::uuids::dfuPacket());
        // The 135-byte init packet goes as six 20-byte writes plus one of 15 (6 * 20 + 15 = 135).
        QVector<int> expectedSizes{20, 20, 20, 20, 20, 20, 15};
        for (int object = 0; object < 16; ++object) {
            // A 4096-byte object is 204 writes of 20 bytes plus 16 (4080 + 16); the last object's
            // 2192 bytes are 109 writes plus 12 (2180 + 12). That makes 7 + 15 * 205 + 110 = 3192
            // packets in all.
            const int full = object < 15 ? 204 : 109;
            for (int i = 0; i < full; ++i)
                expectedSizes << 20;
            expectedSizes << (object < 15 ? 16 : 12);
        }
        QVector<int> sizes;
        QByteArray sent;
        for (const auto &packet : packets) {
            QCOMPARE(packet.type, virtualpen::WriteType::WithoutResponse);
            sizes << packet.bytes.size();
            sent += packet.bytes;
        }
        QCOMPARE(sizes, expectedSizes);
        // Concatenated in arrival order, the packets must reproduce the init packet followed by
        // the image, byte for byte.
        QCOMPARE(sent, initPacket + image);

        // Progress: once per image packet, never for the init packet, each the share of the
        // image sent so far, ending at exactly 100.
        QCOMPARE(run->recorder().progress.size(), packets.size() - 7);
        // Each progress value must equal the image bytes sent so far times 100 over the image
        // size, computed in float and in this order. The comparison is exact, so a different order
        // of operations could differ in the last bit.
        qint64 sentBytes = 0;
        for (int i = 0; i < run->recorder().progress.size(); ++i) {
            sentBytes += packets.at(7 + i).bytes.size();
            QCOMPARE(run->recorder().progress.at(i), float(sentBytes) * 100.0f / float(image.size()));
            if (i > 0)
                QVERIFY(run->recorder().progress.at(i) > run->recorder().progress.at(i - 1));
        }
        QCOMPARE(run->recorder().progress.last(), 100.0f);
    }

    // Each row gives faults set before the run, optional faults armed once progress reaches a
    // percentage (-1 means none), the pen's running version, its trust, the expected end signal
    // and how many offset lines are printed.
    void faultsAndRefusalsEndAsTheyShould_data()
    {
        QTest::addColumn<virtualpen::FaultPlan>("faults");
        QTest::addColumn<float>("armAtPercent");
        QTest::addColumn<virtualpen::FaultPlan>("armedFaults");
        QTest::addColumn<int>("penVersion");
        QTest::addColumn<Trust>("trust");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("offsetTexts");

        const virtualpen::FaultPlan none;
        // An empty error string stands for completion.
        const QString completes;
        const QString timeout = QStringLiteral("Device wait for notification timeout");
        const QString refused = QStringLiteral("Device refused the firmware");
        const QString invalid = QStringLiteral("Device response invalid");
        const QString mismatch = QStringLiteral("Device checksum mismatch");
        const QString connectFailed = QStringLiteral("Device connect failed");
        // Packet indices in a FaultPlan count the 7 init-packet writes too, so initPackets + 300
        // is image packet 300, inside the second data object (300 / 205 = 1).
        constexpr int initPackets = 7;

        virtualpen::FaultPlan plan;
        plan.dropNextNotifications = 1;
        // A single lost answer is tolerated at the first Set PRN. The same loss armed at 40 % of
        // the image ends in a timeout instead.
        QTest::newRow("lost answer to the first Set PRN") << plan << -1.0f << none << 80 << Trust::TestKey
                                                           << completes << 0;
        QTest::newRow("lost answer mid-image") << none << 40.0f << plan << 80 << Trust::TestKey << timeout << 0;

        plan = {};
        plan.dropPacketIndex = initPackets + 300;
        // The lost packet makes the checksum answer report a short offset, which prints the offset
        // line once; the transfer still completes.
        QTest::newRow("one dropped image packet") << plan << -1.0f << none << 80 << Trust::TestKey << completes << 1;

        plan = {};
        plan.corruptPacketIndex = initPackets + 500;
        plan.corruptByteOffset = 7;
        // A corrupted byte leaves the offset right, so no offset line is printed even though the
        // object has to be sent again.
        QTest::newRow("one corrupted image byte") << plan << -1.0f << none << 80 << Trust::TestKey << completes << 0;

        plan = {};
        plan.dropEveryNthPacket = 100; // every try of the first object loses packets
        // Each try of the first object loses packets, so each try prints the offset line. After
        // two tries the transfer gives up with a checksum mismatch.
        QTest::newRow("an object damaged twice") << plan << -1.0f << none << 80 << Trust::TestKey << mismatch << 2;

        plan = {};
        plan.wrongOffsetInNextChecksum = true;
        QTest::newRow("wrong offset in a checksum answer") << none << 10.0f << plan << 80 << Trust::TestKey
                                                            << completes << 1;

        plan = {};
        plan.truncateAnswerOpcode = 0x03;
        plan.truncateAnswerTo = 3;
        // A checksum answer cut to 3 bytes, or a select answer cut to 10, ends as an invalid
        // response rather than waiting.
        QTest::newRow("short checksum answer") << plan << -1.0f << none << 80 << Trust::TestKey << invalid << 0;

        plan = {};
        plan.truncateAnswerOpcode = 0x06;
        plan.truncateAnswerTo = 10;
        QTest::newRow("short select answer") << plan << -1.0f << none << 80 << Trust::TestKey << invalid << 0;

        plan = {};
        plan.malformAnswerOpcode = 0x01;
        plan.malformKind = virtualpen::MalformedAnswer::WrongResponseCode;
        // An answer with a wrong response code, or one that echoes another opcode, is not taken as
        // the awaited answer, so the wait runs out and the run ends in a timeout.
        QTest::newRow("answer without response code") << plan << -1.0f << none << 80 << Trust::TestKey << timeout << 0;

        plan = {};
        plan.malformAnswerOpcode = 0x04;
        plan.malformKind = virtualpen::MalformedAnswer::WrongOpcodeEcho;
        QTest::newRow("answer echoing another opcode") << plan << -1.0f << none << 80 << Trust::TestKey << timeout << 0;

        plan = {};
        plan.forcedResultOpcode = 0x01;
        plan.forcedResult = 0x04;
        QTest::newRow("create refused") << plan << -1.0f << none << 80 << Trust::TestKey << refused << 0;
        // The same forced refusal of Create, armed at 20 %, hits a data object's Create instead of
        // the command object's.
        QTest::newRow("data object create refused") << none << 20.0f << plan << 80 << Trust::TestKey << refused << 0;

        plan = {};
        plan.forcedResultOpcode = 0x06;
        plan.forcedResult = 0x02;
        QTest::newRow("select refused") << plan << -1.0f << none << 80 << Trust::TestKey << refused << 0;

        plan = {};
        plan.forcedResultOpcode = 0x03;
        plan.forcedResult = 0x0A;
        QTest::newRow("checksum refused") << none << 50.0f << plan << 80 << Trust::TestKey << refused << 0;

        QTest::newRow("init packet signed with another key") << none << -1.0f << none << 80 << Trust::AnotherKey
                                                             << refused << 0;
        // The pen runs version 101, above the 100 the package installs; the run must end refused
        // with the version left unchanged.
        QTest::newRow("init packet older than the running firmware") << none << -1.0f << none << 101
                                                                     << Trust::TestKey << refused << 0;
        QTest::newRow("image with another digest") << none << -1.0f << none << 80 << Trust::AnotherDigest
                                                   << refused << 0;

        plan = {};
        // Image bytes 3 * 4096 + 1000 fall inside the fourth data object.
        plan.disconnectAtPacketBytes = 135 + 3 * 4096 + 1000;
        QTest::newRow("disconnect mid-object") << plan << -1.0f << none << 80 << Trust::TestKey << connectFailed << 0;

        plan = {};
        plan.disconnectAtPacketBytes = 135 + 4096; // the link goes with the first object's last packet
        QTest::newRow("disconnect before a checksum request") << plan << -1.0f << none << 80 << Trust::TestKey
                                                              << connectFailed << 0;

        plan = {};
        plan.slowFinalExecuteMs = 1000;
        // A 1000 ms delay on the last Execute stays under the 1500 ms each request waits (see
        // aSilentBootloaderTimesOutAfterTwoWaits), so the run still completes.
        QTest::newRow("slow final Execute within the wait") << plan << -1.0f << none << 80 << Trust::TestKey
                                                             << completes << 0;
    }

    void faultsAndRefusalsEndAsTheyShould()
    {
        QFETCH(virtualpen::FaultPlan, faults);
        QFETCH(float, armAtPercent);
        QFETCH(virtualpen::FaultPlan, armedFaults);
        QFETCH(int, penVersion);
        QFETCH(Trust, trust);
        QFETCH(QString, error);
        QFETCH(int, offsetTexts);

        virtualpen::PenConfig config;
        config.firmwareVersion = quint16(penVersion);
        if (trust == Trust::AnotherKey)
            config.validator = penvalidators::trustingAnotherKey();
        else if (trust == Trust::AnotherDigest)
            config.validator = penvalidators::expectingAnotherDigest();
        // Catches a row whose trust value installed no validator.
        QVERIFY(trust == Trust::TestKey || config.validator);
        QVERIFY(startPenInBootloader(config));
        pen->setFaults(faults);

        StandardOutputCapture output;
        // Only rows with a non-negative percentage get an armAt hook; the others run with the
        // faults set before the start.
        run->start(bootloaderAddress, armAtPercent >= 0 ? armAt(armAtPercent, armedFaults) : nullptr);
        QVERIFY(run->finish());
        QCOMPARE(output.finish(), offsetText.repeated(offsetTexts));
        // Exactly one end signal: either completion or the row's error, never both.
        QCOMPARE(run->recorder().endSignals, QStringList{error.isEmpty() ? TransferRecorder::completion() : error});

        // Completion is reported exactly when the pen activated the package.
        if (error.isEmpty()) {
            QTRY_COMPARE(pen->firmwareVersion(), quint16(100));
            QCOMPARE(run->recorder().progress.last(), 100.0f);
        } else {
            // Checked at once rather than polled, since a failed run must never change the
            // version.
            QCOMPARE(pen->firmwareVersion(), quint16(penVersion));
        }
        // No progress value may be zero or above 100, whichever way the run ended.
        for (float value : qAsConst(run->recorder().progress))
            QVERIFY(value > 0.0f && value <= 100.0f);
    }

    // Packet indices 3 and 6 lie inside the 7-write init packet. commandObjects counts the command
    // object's Create requests: 2 means one resend, and 4 means the first send plus three resends
    // before the run gives up.
    void aDamagedInitPacketIsSentAgainThreeTimesAtMost_data()
    {
        QTest::addColumn<virtualpen::FaultPlan>("faults");
        QTest::addColumn<int>("commandObjects");
        QTest::addColumn<QString>("error");

        virtualpen::FaultPlan plan;
        plan.corruptPacketIndex = 3;
        QTest::newRow("damaged once") << plan << 2 << QString();
        plan = {};
        plan.dropPacketIndex = 6; // its last packet
        QTest::newRow("cut short once") << plan << 2 << QString();
        plan = {};
        plan.dropEveryNthPacket = 1;
        QTest::newRow("never arriving") << plan << 4 << QStringLiteral("Device checksum mismatch");
    }

    void aDamagedInitPacketIsSentAgainThreeTimesAtMost()
    {
        QFETCH(virtualpen::FaultPlan, faults);
        QFETCH(int, commandObjects);
        QFETCH(QString, error);
        QVERIFY(startPenInBootloader());
        pen->setFaults(faults);
        run->start(bootloaderAddress);
        QVERIFY(run->finish());
        QCOMPARE(run->recorder().endSignals, QStringList{error.isEmpty() ? TransferRecorder::completion() : error});
        // The bytes 010187000000 create the command object with size 0x87 = 135, the init packet's
        // length.
        QCOMPARE(controlPointRequests(*pen).count(hex("010187000000")), commandObjects);
        if (error.isEmpty())
            QTRY_COMPARE(pen->firmwareVersion(), quint16(100));
        else
            QVERIFY(run->recorder().progress.isEmpty());
    }

    void aSilentBootloaderTimesOutAfterTwoWaits_data()
    {
        QTest::addColumn<virtualpen::FaultPlan>("faults");
        virtualpen::FaultPlan plan;
        plan.dropAllNotifications = true;
        QTest::newRow("no answers") << plan;
        plan = {};
        // The answer to Set PRN comes while Create waits, and is not taken for Create's.
        plan.notificationDelayMs = 2000;
        QTest::newRow("answers too late") << plan;
    }

    void aSilentBootloaderTimesOutAfterTwoWaits()
    {
        QFETCH(virtualpen::FaultPlan, faults);
        QVERIFY(startPenInBootloader());
        pen->setFaults(faults);

        QElapsedTimer elapsed;
        elapsed.start();
        run->start(bootloaderAddress);
        QVERIFY(run->finish());
        QCOMPARE(run->recorder().endSignals, QStringList{QStringLiteral("Device wait for notification timeout")});
        // Set PRN and Create each wait their 1500 ms; nothing more is written.
        QVERIFY2(elapsed.elapsed() >= 3000, qPrintable(QString::number(elapsed.elapsed())));
        // After the two unanswered requests nothing else may reach the control point or the packet
        // characteristic.
        QCOMPARE(controlPointRequests(*pen), (QVector<QByteArray>{hex("020000"), hex("010187000000")}));
        QVERIFY(writesTo(*pen, virtualpen::uuids::dfuPacket()).isEmpty());
        QVERIFY(run->recorder().progress.isEmpty());
    }

    void aDamagedObjectIsRedoneFromItsStart()
    {
        QVERIFY(startPenInBootloader());
        virtualpen::FaultPlan faults;
        // 7 init writes plus two whole objects of 205 writes each puts index 517 at the 101st
        // write of the third data object.
        faults.corruptPacketIndex = 7 + 2 * 205 + 100; // inside the third data object
        pen->setFaults(faults);
        run->start(bootloaderAddress);
        QVERIFY(run->finish());
        QCOMPARE(run->recorder().endSignals, QStringList{TransferRecorder::completion()});
        QTRY_COMPARE(pen->firmwareVersion(), quint16(100));

        // The third object: created, checked, created again and sent again from its start.
        const QVector<QByteArray> requests = controlPointRequests(*pen);
        // The 6 setup requests and 3 per finished object place the third object's requests at
        // index 12. After the failed checksum, its Create is sent again without an Execute; once
        // the redo passes, Execute follows, then the fourth object's Create.
        const QVector<QByteArray> thirdObject = requests.mid(6 + 2 * 3, 6);
        QCOMPARE(thirdObject, (QVector<QByteArray>{createData(4096), hex("03"), createData(4096), hex("03"),
                                                   hex("04"), createData(4096)}));
        QByteArray redone;
        const auto packets = writesTo(*pen, virtualpen::uuids::dfuPacket());
        // The first try of the third object took slots 7 + 2 * 205 up to 7 + 3 * 205, so the redo
        // occupies the next 205 slots and must resend image bytes 8192 to 12287.
        for (int i = 7 + 3 * 205; i < 7 + 4 * 205; ++i)
            redone += packets.at(i).bytes;
        QCOMPARE(redone, image.mid(2 * 4096, 4096));
        // Progress goes back to the object's start with it.
        QCOMPARE(run->recorder().progress.at(3 * 205), float(2 * 4096 + 20) * 100.0f / float(image.size()));
    }

    // Arming at 0 % puts the wrong offset into the first data object's checksum answer.
    void aWrongOffsetAsksForTheChecksumOnceMore()
    {
        QVERIFY(startPenInBootloader());
        virtualpen::FaultPlan faults;
        faults.wrongOffsetInNextChecksum = true;
        StandardOutputCapture output;
        run->start(bootloaderAddress, armAt(0.0f, faults));
        QVERIFY(run->finish());
        QCOMPARE(output.finish(), offsetText);
        QCOMPARE(run->recorder().endSignals, QStringList{TransferRecorder::completion()});
        const QVector<QByteArray> requests = controlPointRequests(*pen);
        // The checksum is requested once more before Execute, with no packets sent in between, and
        // the offset line is printed once.
        QCOMPARE(requests.mid(6, 4), (QVector<QByteArray>{createData(4096), hex("03"), hex("03"), hex("04")}));
        // One checksum request for the init packet, one per data object, and the single repeat
        // make 18.
        QCOMPARE(requests.count(hex("03")), 1 + 16 + 1);
        QTRY_COMPARE(pen->firmwareVersion(), quint16(100));
    }

    void aVanishedDeviceIsNotWrittenToAgain()
    {
        QVERIFY(startPenInBootloader());
        virtualpen::FaultPlan faults;
        // 5000 image bytes lie inside the second data object.
        faults.disconnectAtPacketBytes = 135 + 5000;
        pen->setFaults(faults);
        run->start(bootloaderAddress);
        QVERIFY(run->finish());
        QCOMPARE(run->recorder().endSignals, QStringList{QStringLiteral("Device connect failed")});
        // Progress stops with the first write that failed.
        const int imagePackets = writesTo(*pen, virtualpen::uuids::dfuPacket()).size() - 7;
        // Progress is emitted only for image packets the pen received, so none is emitted for a
        // write that failed.
        QCOMPARE(run->recorder().progress.size(), imagePackets);
        QVERIFY(run->recorder().progress.last() < 100.0f);
        // 80 is the version the pen starts with here, as the table rows give it.
        QCOMPARE(pen->firmwareVersion(), quint16(80));
    }

    void aSecondDeviceAfterAFailedOneCompletes_data()
    {
        QTest::addColumn<virtualpen::FaultPlan>("faults");
        QTest::addColumn<QString>("error");

        virtualpen::FaultPlan plan;
        plan.dropNextNotifications = 1;
        QTest::newRow("after a lost answer") << plan << QStringLiteral("Device wait for notification timeout");
        plan = {};
        // The bootloader advertises again after the link loss, keeping no image data.
        plan.disconnectAtPacketBytes = 135 + 5 * 4096 + 700; // past the 30 % where it is armed
        QTest::newRow("after a link loss") << plan << QStringLiteral("Device connect failed");
    }

    void aSecondDeviceAfterAFailedOneCompletes()
    {
        QFETCH(virtualpen::FaultPlan, faults);
        QFETCH(QString, error);
        QVERIFY(startPenInBootloader());
        run->start(bootloaderAddress, armAt(30.0f, faults));
        // waitForEnd, unlike finish, waits only for the end signal and leaves the worker thread
        // running for the second start.
        QVERIFY(run->waitForEnd());
        QCOMPARE(run->recorder().endSignals, QStringList{error});

        // The same worker thread, still running, takes the next worker.
        QTRY_VERIFY(pen->isReachable(bootloaderAddress));
        // Clearing the writes makes the second run's requests start at index 0. Index 1 being the
        // command object's Create shows the second run starts from the init packet rather than
        // resuming.
        pen->clearReceivedWrites();
        run->start(bootloaderAddress);
        QVERIFY(run->finish());
        QCOMPARE(run->recorder().endSignals, QStringList{TransferRecorder::completion()});
        QTRY_COMPARE(pen->firmwareVersion(), quint16(100));
        QCOMPARE(controlPointRequests(*pen).value(1), hex("010187000000"));
    }

    void addressesWithoutABootloader_data()
    {
        QTest::addColumn<quint64>("address");
        QTest::newRow("the pen in application mode") << penAddress;
        QTest::newRow("nobody there") << Q_UINT64_C(0x0A0B0C0D0E0F);
        // Setting bit 48 on the bootloader's address gives an address that reaches the bootloader
        // only if the bits above 48 are dropped, and the run must still end with no service found.
        QTest::newRow("more than 48 bits") << (bootloaderAddress | Q_UINT64_C(0x1000000000000));
    }

    void addressesWithoutABootloader()
    {
        QFETCH(quint64, address);
        // Built directly rather than through bootloaderpen::start, with the in-process backend
        // installed by hand.
        pen = std::make_shared<virtualpen::VirtualPen>();
        platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
        QVERIFY(platform::initialize());
        pen->powerOn();
        run->start(address);
        QVERIFY(run->finish());
        QCOMPARE(run->recorder().endSignals, QStringList{QStringLiteral("Device service failed")});
        // Without the service, not a single write may reach any address.
        QVERIFY(pen->receivedWrites().isEmpty());
    }

    void anIncompletePackageTouchesNoDevice_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<qint64>("initPacketSize");
        QTest::addColumn<qint64>("imageSize");

        // -1: the file is not there at all.
        QTest::newRow("no package") << QString() << qint64(-1) << qint64(-1);
        QTest::newRow("no init packet") << QStringLiteral("imageonly") << qint64(-1) << qint64(63632);
        QTest::newRow("no image") << QStringLiteral("initpacketonly") << qint64(135) << qint64(-1);
        QTest::newRow("empty init packet") << QStringLiteral("emptyinitpacket") << qint64(0) << qint64(63632);
        QTest::newRow("empty image") << QStringLiteral("emptyimage") << qint64(135) << qint64(0);
    }

    // CountingBackend serves no device and counts requests, so the package check must fail before
    // any device is asked for.
    void anIncompletePackageTouchesNoDevice()
    {
        QFETCH(QString, package);
        QFETCH(qint64, initPacketSize);
        QFETCH(qint64, imageSize);
        const auto backend = std::make_shared<CountingBackend>();
        platform::installBackend(backend);
        QVERIFY(platform::initialize());

        // The embedded package gives way to the incomplete one for this test only.
        const QString replacement =
            package.isEmpty() ? QString() : QStringLiteral(VX_TEST_PACKAGES_DIR "/%1.rcc").arg(package);
        // Removes the embedded package. The guard unregisters the replacement, if one was
        // registered, and registers the embedded package again, so later tests see the full
        // package.
        Q_CLEANUP_RESOURCE(vxfirmwareupdategui);
        const auto restore = qScopeGuard([replacement] {
            if (!replacement.isEmpty())
                QResource::unregisterResource(replacement);
            Q_INIT_RESOURCE(vxfirmwareupdategui);
        });
        QVERIFY(replacement.isEmpty() || QResource::registerResource(replacement));
        // Confirms the replacement resources look as the row describes before the transfer runs.
        QCOMPARE(resourceSize(QStringLiteral("Nibox-Ori.dat")), initPacketSize);
        QCOMPARE(resourceSize(QStringLiteral("Nibox-Ori.bin")), imageSize);

        run->start(bootloaderAddress);
        QVERIFY(run->finish());
        QCOMPARE(run->recorder().endSignals, QStringList{QStringLiteral("DFU file check failed")});
        QCOMPARE(backend->deviceRequests.load(), 0);
    }

    void theLogIsSilentUnlessSwitchedOn()
    {
        // The guard restores the earlier handler and clears the filter rules even when a check
        // fails.
        LogCollector::previous = qInstallMessageHandler(&LogCollector::handler);
        auto restore = qScopeGuard([] {
            qInstallMessageHandler(LogCollector::previous);
            QLoggingCategory::setFilterRules(QString());
        });
        // Forces the first Execute, the command object's, to answer with result 0x0B and extended
        // error 0x05.
        virtualpen::FaultPlan refusal;
        refusal.forcedResultOpcode = 0x04;
        refusal.forcedResult = 0x0B;
        refusal.forcedExtendedError = 0x05;

        for (const bool switchedOn : {false, true}) {
            // With no rules the category's default applies, and the first pass asserts that no
            // vx.dfu line reaches the handler.
            QLoggingCategory::setFilterRules(switchedOn ? QStringLiteral("vx.dfu=true") : QString());
            {
                QMutexLocker lock(&LogCollector::mutex);
                LogCollector::lines.clear();
            }
            QVERIFY(startPenInBootloader());
            pen->setFaults(refusal);
            run->start(bootloaderAddress);
            QVERIFY(run->finish());
            QCOMPARE(run->recorder().endSignals, QStringList{QStringLiteral("Device refused the firmware")});
            // Tears down this pass's pen, run and platform and creates a fresh run for the next
            // pass; the framework's own cleanup still runs after the test.
            cleanup();
            init();

            // Held for the rest of the pass, while the lines are read.
            QMutexLocker lock(&LogCollector::mutex);
            if (!switchedOn) {
                QCOMPARE(LogCollector::lines, QStringList());
                continue;
            }
            // Each exchange, and the refusal with its context and numbers.
            const QByteArray log = LogCollector::lines.join(QLatin1Char('\n')).toUtf8();
            // The request and the answer are logged as hex bytes, and the refusal names the
            // command object with its 135 bytes together with the result and the extended error.
            QVERIFY2(LogCollector::lines.contains(QStringLiteral("-> 01 01 87 00 00 00")), log);
            QVERIFY2(LogCollector::lines.contains(QStringLiteral("<- 60 04 0b 05")), log);
            QVERIFY2(LogCollector::lines.contains(
                         QStringLiteral("command object (135 bytes): execute: result 0x0b, extended error 0x05")),
                     log);
        }
    }
};

// Runs the tests on a QCoreApplication, without a GUI application object.
QTEST_GUILESS_MAIN(DfuDeviceTest)
#include "tst_dfudevice.moc"
