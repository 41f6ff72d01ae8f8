// The bootloader's object protocol, driven request by request as a DFU client would.

#include "bootloader/securedfubootloader.h"
#include "dfurequests.h"
#include "securedfurulecases.h"
#include "testpackage.h"

#include <QCryptographicHash>
#include <QtTest>

using namespace dfurequests;
using virtualpen::InitCommandFields;
using virtualpen::InitValidation;
using virtualpen::SecureDfuBootloader;
using Restart = SecureDfuBootloader::Restart;
using WriteStatus = SecureDfuBootloader::WriteStatus;

namespace {

// Answers with a fixed result and keeps what it was asked about.
class FakeValidator : public virtualpen::InitPacketValidator
{
public:
    // Counts each call, stores the packet it was given and returns whatever result the test set.
    // The members are mutable because validate() is const.
    InitValidation validate(const QByteArray &initPacket) const override
    {
        ++calls;
        lastPacket = initPacket;
        return result;
    }
    InitValidation result;
    mutable int calls = 0;
    mutable QByteArray lastPacket;
};

// Byte i is (i * 31 + seed) & 0xFF, so the data is repeatable and different seeds give different
// bytes of the same length. For example, byte 0 is 7 with the default seed and 3 for the image.
QByteArray patterned(int size, int seed = 7)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed) & 0xFF);
    return data;
}

constexpr quint32 oldVersion = 80;
constexpr quint32 newVersion = 100;
// 10000 splits as 4096 + 4096 + 1808, so the image needs two full data objects and a last one of
// 1808 bytes.
constexpr int imageSize = 10000; // two full pages and a short last object

// A decoded init packet whose signature verified, describing an image of the given digest.
InitValidation verified(const QByteArray &sha256)
{
    // Only decoded and the command fields are set. The fields pass every check against
    // penSettings(), as the accepted row of initPacketChecks shows, and firmwareVersion 100 is
    // above the pen's 80.
    InitValidation validation;
    validation.decoded = true;
    validation.command.firmwareVersion = newVersion;
    validation.command.hardwareVersion = 52;
    validation.command.softDeviceRequired = {0xAF, 0xB7, 0x0101};
    validation.command.firmwareType = 0;
    validation.command.appSize = imageSize;
    validation.command.hashType = 3;
    validation.command.sha256 = sha256;
    return validation;
}

// The pen's defaults: its application runs version 80.
SecureDfuBootloader::Settings penSettings()
{
    SecureDfuBootloader::Settings settings;
    // The remaining settings keep their defaults, which the hardware version, SoftDevice and bank
    // size checks below are measured against.
    settings.applicationVersion = oldVersion;
    return settings;
}

} // namespace

// Registers these types so QTest::addColumn and QFETCH can carry them in data rows.
Q_DECLARE_METATYPE(InitValidation)
Q_DECLARE_METATYPE(SecureDfuBootloader::Settings)

class SecureDfuBootloaderTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void controlPointNeedsNotifications();
    void emptyControlPointWriteIsRefused();
    void simpleRequests_data();
    void simpleRequests();
    void createCommandObject_data();
    void createCommandObject();
    void commandObjectChecksumAndExecute();
    void executeOfIncompleteCommandIsRefused();
    void commandPacketsBeyondItsSizeAreRefused();
    void initPacketChecks_data();
    void initPacketChecks();
    void rulesOfTheBleBootloader_data();
    void rulesOfTheBleBootloader();
    void dataObjectBeforeInitPacketIsRefused();
    void createDataObject_data();
    void createDataObject();
    void createRewindsToLastExecutedObject();
    void checksumCoversTheWholeStream();
    void executeOfIncompleteDataObjectIsRefused();
    void dataPacketsBeyondObjectAreIgnored();
    void receiptNotifications();
    void refusedPacketsCountTowardsReceipts();
    void activityIsCommandCreateAndDataExecute();
    void linkLossKeepsTheAcceptedInitPacket();
    void linkLossBeforeAnInitPacketKeepsNothing();
    void completeImageRestartsWithNewVersion();
    void tamperedImageRestartsPreviousApplication();
    void abortRestartsPreviousApplication();
    void signedPackageIsAccepted();
    void signedPackageRefusals_data();
    void signedPackageRefusals();

private:
    QByteArray request(const QByteArray &bytes);
    void sendPackets(const QByteArray &data, int packetSize = 20);
    void acceptInitPacket(const QByteArray &initPacket = patterned(135));
    void sendDataObject(const QByteArray &data);

    std::shared_ptr<FakeValidator> m_validator;
    std::unique_ptr<SecureDfuBootloader> m_bootloader;
    QByteArray m_image;
};

void SecureDfuBootloaderTest::init()
{
    m_image = patterned(imageSize, 3);
    m_validator = std::make_shared<FakeValidator>();
    // The validator reports the SHA-256 of this test's image, so a complete, unaltered upload
    // passes the final hash check.
    m_validator->result = verified(QCryptographicHash::hash(m_image, QCryptographicHash::Sha256));
    SecureDfuBootloader::Settings settings;
    settings.applicationVersion = oldVersion;
    m_bootloader = std::make_unique<SecureDfuBootloader>(m_validator, settings);
    // Enabled up front because control point writes are refused while notifications are off, as
    // controlPointNeedsNotifications shows.
    m_bootloader->setNotificationsEnabled(true);
}

QByteArray SecureDfuBootloaderTest::request(const QByteArray &bytes)
{
    const SecureDfuBootloader::Response response = m_bootloader->controlPointWrite(bytes);
    // A refused write and an accepted write with no notification both return a marker that no real
    // answer equals, so a comparison fails and prints it.
    if (response.status != WriteStatus::Accepted || !response.notification)
        return QByteArrayLiteral("<no answer>");
    return *response.notification;
}

void SecureDfuBootloaderTest::sendPackets(const QByteArray &data, int packetSize)
{
    // Splits data into packets of packetSize bytes with a shorter last one; for example, 135 bytes
    // become six packets of 20 and one of 15.
    for (int at = 0; at < data.size(); at += packetSize)
        m_bootloader->packetWrite(data.mid(at, packetSize));
}

void SecureDfuBootloaderTest::acceptInitPacket(const QByteArray &initPacket)
{
    // The expected answers are success for the request's opcode: 0x01 for Create, then 0x04 for
    // Execute.
    QCOMPARE(request(create(commandObject, quint32(initPacket.size()))), success(0x01));
    sendPackets(initPacket);
    QCOMPARE(request(execute()), success(0x04));
}

void SecureDfuBootloaderTest::sendDataObject(const QByteArray &data)
{
    QCOMPARE(request(create(dataObject, quint32(data.size()))), success(0x01));
    sendPackets(data);
    QCOMPARE(request(execute()), success(0x04));
}

void SecureDfuBootloaderTest::controlPointNeedsNotifications()
{
    m_bootloader->setNotificationsEnabled(false);
    const auto refused = m_bootloader->controlPointWrite(create(commandObject, 135));
    // With notifications off, the write fails at the attribute level and sends no notification.
    // Protocol errors, by contrast, are answered on the control point.
    QCOMPARE(refused.status, WriteStatus::CccdImproperlyConfigured);
    QVERIFY(!refused.notification);
    // The refused Create left no object behind.
    m_bootloader->setNotificationsEnabled(true);
    // Offset 0 and CRC 0 show that the refused Create made no object; Execute then answers 0x05,
    // the same answer an undecodable init packet gets.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 0, 0));
    QCOMPARE(request(execute()), bytes({0x60, 0x04, 0x05}));
}

void SecureDfuBootloaderTest::emptyControlPointWriteIsRefused()
{
    // An empty write has no opcode to echo, so it is refused by status alone.
    const auto response = m_bootloader->controlPointWrite({});
    QCOMPARE(response.status, WriteStatus::InvalidAttributeValueLength);
    QVERIFY(!response.notification);
}

void SecureDfuBootloaderTest::simpleRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("set PRN") << setPrn(12) << success(0x02);
    QTest::newRow("select command, nothing received") << select(commandObject) << selectAnswer(512, 0, 0);
    QTest::newRow("select data, nothing received") << select(dataObject) << selectAnswer(4096, 0, 0);
    // An unknown opcode is answered 0x60, then the opcode echoed, then 0x02, whatever bytes follow
    // it.
    QTest::newRow("unknown opcode 0x05") << bytes({0x05}) << bytes({0x60, 0x05, 0x02});
    QTest::newRow("unknown opcode 0x7f") << bytes({0x7F, 0x01}) << bytes({0x60, 0x7F, 0x02});
    QTest::newRow("unknown opcode 0xff") << bytes({0xFF}) << bytes({0x60, 0xFF, 0x02});
    QTest::newRow("select of type 0xff") << select(0xFF) << bytes({0x60, 0x06, 0x05});
    QTest::newRow("object write on the control point") << bytes({0x08, 0x01}) << bytes({0x60, 0x08, 0x02});
    QTest::newRow("response opcode as request") << bytes({0x60}) << bytes({0x60, 0x60, 0x02});
    // A Select (opcode 0x06) of an unknown object type is answered with 0x05.
    QTest::newRow("select of unknown type") << select(0x03) << bytes({0x60, 0x06, 0x05});
    QTest::newRow("create of unknown type") << create(0x00, 16) << bytes({0x60, 0x01, 0x05});
    // Requests too short for their parameters are answered 0x03.
    QTest::newRow("short create") << bytes({0x01, 0x01, 0x10}) << bytes({0x60, 0x01, 0x03});
    QTest::newRow("short select") << bytes({0x06}) << bytes({0x60, 0x06, 0x03});
    QTest::newRow("short set PRN") << bytes({0x02, 0x01}) << bytes({0x60, 0x02, 0x03});
}

void SecureDfuBootloaderTest::simpleRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    // Compared as space-separated hex so a failure prints readable bytes.
    QCOMPARE(this->request(request).toHex(' '), answer.toHex(' '));
}

void SecureDfuBootloaderTest::createCommandObject_data()
{
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QByteArray>("answer");

    // Command objects take 1 to 512 bytes. Size 0 answers 0x03 and anything above 512 answers
    // 0x04, including 0xFFFFFFFF, which must not wrap into range.
    QTest::newRow("size 0") << 0u << bytes({0x60, 0x01, 0x03});
    QTest::newRow("one byte") << 1u << success(0x01);
    QTest::newRow("the maximum") << 512u << success(0x01);
    QTest::newRow("over the maximum") << 513u << bytes({0x60, 0x01, 0x04});
    QTest::newRow("huge") << 0xFFFFFFFFu << bytes({0x60, 0x01, 0x04});
}

void SecureDfuBootloaderTest::createCommandObject()
{
    QFETCH(quint32, size);
    QFETCH(QByteArray, answer);
    QCOMPARE(request(create(commandObject, size)).toHex(' '), answer.toHex(' '));
}

void SecureDfuBootloaderTest::commandObjectChecksumAndExecute()
{
    const QByteArray initPacket = patterned(135);
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(initPacket.left(60));
    // Checksum reports the offset reached and the CRC of all bytes so far: here 60 bytes from
    // three packets.
    QCOMPARE(request(checksum()), checksumAnswer(60, crcOf(initPacket.left(60))));
    sendPackets(initPacket.mid(60));
    QCOMPARE(request(checksum()), checksumAnswer(135, crcOf(initPacket)));
    // Select of the command type answers its maximum size, 512, with the current offset and CRC.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 135, crcOf(initPacket)));
    QCOMPARE(request(execute()), success(0x04));
    QCOMPARE(m_validator->calls, 1);
    QCOMPARE(m_validator->lastPacket, initPacket);
    QVERIFY(m_bootloader->initPacketAccepted());
    // Executing it again is harmless and does not validate twice.
    QCOMPARE(request(execute()), success(0x04));
    QCOMPARE(m_validator->calls, 1);
}

void SecureDfuBootloaderTest::executeOfIncompleteCommandIsRefused()
{
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(patterned(120));
    // The object is 15 bytes short of the announced 135, so Execute answers 0x08 and the validator
    // is never called.
    QCOMPARE(request(execute()), bytes({0x60, 0x04, 0x08}));
    QCOMPARE(m_validator->calls, 0);
    QVERIFY(!m_bootloader->initPacketAccepted());
}

void SecureDfuBootloaderTest::commandPacketsBeyondItsSizeAreRefused()
{
    QCOMPARE(request(create(commandObject, 30)), success(0x01));
    sendPackets(patterned(20));
    // This packet would end at 40, past the size of 30, so it is dropped whole rather than cut to
    // 10 bytes, and the offset stays at 20.
    m_bootloader->packetWrite(patterned(20, 9)); // would end at 40
    QCOMPARE(request(checksum()), checksumAnswer(20, crcOf(patterned(20))));
}

void SecureDfuBootloaderTest::initPacketChecks_data()
{
    QTest::addColumn<InitValidation>("validation");
    QTest::addColumn<SecureDfuBootloader::Settings>("settings");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("keepsCommandObject"); // after a refusal

    const SecureDfuBootloader::Settings pen = penSettings();
    const InitValidation good = verified(QByteArray(32, 'h'));
    // changed copies the good validation and applies one edit, so each row differs from an
    // accepted packet in a single way.
    const auto changed = [&good](const std::function<void(InitValidation &)> &change) {
        InitValidation validation = good;
        change(validation);
        return validation;
    };
    // signature sets the result and extended error as the validator would report them for a failed
    // signature.
    const auto signature = [&changed](quint8 result, quint8 extendedError) {
        return changed([=](InitValidation &v) {
            v.result = result;
            v.extendedError = extendedError;
        });
    };
    const auto command = [&changed](const std::function<void(InitCommandFields &)> &change) {
        return changed([&change](InitValidation &v) { change(v.command); });
    };
    // extended builds the answer 0x0B followed by an extended error byte.
    const auto extended = [](quint8 error) { return bytes({0x60, 0x04, 0x0B, error}); };

    QTest::newRow("accepted") << good << pen << success(0x04) << true;
    // An undecodable packet is answered 0x05 but keeps its command object's offset and CRC, while
    // every other refusal below clears it.
    QTest::newRow("undecodable: invalid object, progress kept")
        << InitValidation{} << pen << bytes({0x60, 0x04, 0x05}) << true;
    QTest::newRow("signature missing") << signature(0x0B, 0x08) << pen << extended(0x08) << false;
    QTest::newRow("wrong signature type") << signature(0x0B, 0x0B) << pen << extended(0x0B) << false;
    // Signature results other than 0x0B are passed on as the plain result byte, as with 0x0A and
    // 0x05 here.
    QTest::newRow("signature not 64 bytes") << signature(0x0A, 0) << pen << bytes({0x60, 0x04, 0x0A}) << false;
    QTest::newRow("signature does not verify") << signature(0x05, 0) << pen << bytes({0x60, 0x04, 0x05}) << false;

    QTest::newRow("no type") << command([](auto &c) { c.firmwareType.reset(); }) << pen << extended(0x04) << false;
    QTest::newRow("bootloader type") << command([](auto &c) { c.firmwareType = 2; }) << pen << extended(0x04) << false;
    QTest::newRow("no hash") << command([](auto &c) { c.hashType = 0; }) << pen << extended(0x09) << false;
    QTest::newRow("SHA-512 hash") << command([](auto &c) { c.hashType = 4; }) << pen << extended(0x09) << false;
    QTest::newRow("no hardware version") << command([](auto &c) { c.hardwareVersion.reset(); }) << pen << extended(0x04) << false;
    // The hardware version must match the settings. 52 passes with the pen defaults, but 51 fails
    // with extended 0x06 unless the pen's hardwareVersion is also 51.
    QTest::newRow("hardware version 51") << command([](auto &c) { c.hardwareVersion = 51; }) << pen << extended(0x06) << false;
    SecureDfuBootloader::Settings otherHardware = pen;
    otherHardware.hardwareVersion = 51;
    QTest::newRow("hardware version 51 on a 51 pen")
        << command([](auto &c) { c.hardwareVersion = 51; }) << otherHardware << success(0x04) << true;

    // The list must contain the pen's SoftDevice id. Dropping 0x0101 from the good list refuses
    // it, while a pen whose id is 0xB7 accepts the unchanged list.
    QTest::newRow("SoftDevice not required") << command([](auto &c) { c.softDeviceRequired = {0xAF, 0xB7}; })
                                             << pen << extended(0x07) << false;
    // A list that starts with 0x00 still has to name the pen's id after it, unless 0x00 stands
    // alone; an empty list imposes no requirement.
    QTest::newRow("replaces a SoftDevice it does not name")
        << command([](auto &c) { c.softDeviceRequired = {0x00, 0xAF}; }) << pen << extended(0x07) << false;
    QTest::newRow("replaces the SoftDevice it names")
        << command([](auto &c) { c.softDeviceRequired = {0x00, 0x0101}; }) << pen << success(0x04) << true;
    QTest::newRow("replaces any SoftDevice") << command([](auto &c) { c.softDeviceRequired = {0x00}; })
                                             << pen << success(0x04) << true;
    QTest::newRow("no SoftDevice requirement") << command([](auto &c) { c.softDeviceRequired.clear(); })
                                               << pen << success(0x04) << true;
    SecureDfuBootloader::Settings otherSoftDevice = pen;
    otherSoftDevice.softDeviceId = 0xB7;
    QTest::newRow("another listed SoftDevice") << good << otherSoftDevice << success(0x04) << true;

    QTest::newRow("no firmware version") << command([](auto &c) { c.firmwareVersion.reset(); }) << pen << extended(0x04) << false;
    // The version must be at least the running application's 80: 79 is refused with extended 0x05
    // and 80 is accepted. The debug flag does not lift this check.
    QTest::newRow("older firmware") << command([](auto &c) { c.firmwareVersion = oldVersion - 1; }) << pen << extended(0x05) << false;
    QTest::newRow("same firmware") << command([](auto &c) { c.firmwareVersion = oldVersion; }) << pen << success(0x04) << true;
    QTest::newRow("older debug firmware: a release bootloader still checks")
        << command([](auto &c) {
               c.firmwareVersion = 1;
               c.isDebug = true;
           })
        << pen << extended(0x05) << false;
    QTest::newRow("no app size") << command([](auto &c) { c.appSize.reset(); }) << pen << extended(0x04) << false;
    QTest::newRow("app size 0") << command([](auto &c) { c.appSize = 0; }) << pen << extended(0x04) << false;
    QTest::newRow("fills the bank") << command([](auto &c) { c.appSize = SecureDfuBootloader::Settings{}.bankSize; })
                                    << pen << success(0x04) << true;
    // A size over the bank answers a plain 0x04, not the extended form used for a missing or zero
    // size. The bank is either the default or, as in the next row, the configured 9999.
    QTest::newRow("larger than the bank")
        << command([](auto &c) { c.appSize = SecureDfuBootloader::Settings{}.bankSize + 1; }) << pen
        << bytes({0x60, 0x04, 0x04}) << false;
    SecureDfuBootloader::Settings smallBank = pen;
    smallBank.bankSize = imageSize - 1;
    QTest::newRow("larger than a configured bank") << good << smallBank << bytes({0x60, 0x04, 0x04}) << false;
}

void SecureDfuBootloaderTest::initPacketChecks()
{
    QFETCH(InitValidation, validation);
    QFETCH(SecureDfuBootloader::Settings, settings);
    QFETCH(QByteArray, answer);
    QFETCH(bool, keepsCommandObject);
    m_validator->result = validation;
    // Rebuilt so the row's settings take effect; the shared validator now returns the row's
    // result.
    m_bootloader = std::make_unique<SecureDfuBootloader>(m_validator, settings);
    m_bootloader->setNotificationsEnabled(true);
    const QByteArray initPacket = patterned(135);
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(initPacket);
    QCOMPARE(request(execute()).toHex(' '), answer.toHex(' '));
    // Acceptance is read from the expected answer, so only success rows must report an accepted
    // init packet and then allow a data Create; every other row answers that Create with 0x08.
    const bool accepted = answer == success(0x04);
    QCOMPARE(m_bootloader->initPacketAccepted(), accepted);
    QCOMPARE(request(select(commandObject)),
             keepsCommandObject ? selectAnswer(512, 135, crcOf(initPacket)) : selectAnswer(512, 0, 0));
    QCOMPARE(request(create(dataObject, 4096)), accepted ? success(0x01) : bytes({0x60, 0x01, 0x08}));
}

void SecureDfuBootloaderTest::rulesOfTheBleBootloader_data()
{
    QTest::addColumn<int>("index");
    const QVector<SecureDfuRuleCase> cases = secureDfuRuleCases();
    for (int i = 0; i < cases.size(); ++i)
        QTest::newRow(qPrintable(cases.at(i).name)) << i;
}

void SecureDfuBootloaderTest::rulesOfTheBleBootloader()
{
    QFETCH(int, index);
    // Uses the real validator from TestPackage instead of the fake, together with the pen's
    // settings.
    m_bootloader = std::make_unique<SecureDfuBootloader>(TestPackage::validator(), penSettings());
    m_bootloader->setNotificationsEnabled(true);
    const QVector<SecureDfuStep> steps = secureDfuRuleCases().at(index).steps;
    for (int i = 0; i < steps.size(); ++i) {
        const SecureDfuStep &step = steps.at(i);
        // The failure message names the step index and the step's first 8 bytes.
        const QByteArray context = QByteArray::number(i) + ": " + step.bytes.left(8).toHex(' ');
        if (step.kind == SecureDfuStep::Kind::Request) {
            const QByteArray answer = request(step.bytes);
            QVERIFY2(answer.toHex(' ') == step.expected.toHex(' '), context + " answered " + answer.toHex(' '));
            continue;
        }
        QByteArray notified;
        // Packet steps are split into 20-byte writes and their notifications are joined, so one
        // expected string covers receipts and errors together.
        for (int at = 0; at < step.bytes.size(); at += 20) {
            const auto response = m_bootloader->packetWrite(step.bytes.mid(at, 20));
            if (response.notification)
                notified += *response.notification;
        }
        QVERIFY2(notified.toHex(' ') == step.expected.toHex(' '), context + " notified " + notified.toHex(' '));
    }
}

void SecureDfuBootloaderTest::dataObjectBeforeInitPacketIsRefused()
{
    // Without an accepted init packet, a data Create answers 0x08. Even after a Select of data,
    // packets are not taken, so the checksum stays at offset 0 with CRC 0.
    QCOMPARE(request(create(dataObject, 4096)), bytes({0x60, 0x01, 0x08}));
    // Data that arrives anyway is not taken.
    QCOMPARE(request(select(dataObject)), selectAnswer(4096, 0, 0));
    sendPackets(patterned(100));
    QCOMPARE(request(checksum()), checksumAnswer(0, 0));
}

void SecureDfuBootloaderTest::createDataObject_data()
{
    QTest::addColumn<int>("executedObjects");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("size 0") << 0 << 0u << bytes({0x60, 0x01, 0x03});
    QTest::newRow("one page") << 0 << 4096u << success(0x01);
    // A data object holds at most one 4096-byte page, so 8192 answers 0x04; 4000 and 5000 are not
    // whole pages and answer 0x03.
    QTest::newRow("two pages, over the maximum") << 0 << 8192u << bytes({0x60, 0x01, 0x04});
    QTest::newRow("not whole pages") << 0 << 4000u << bytes({0x60, 0x01, 0x03});
    QTest::newRow("over a page and not whole") << 0 << 5000u << bytes({0x60, 0x01, 0x03});
    // After two executed pages, 1808 bytes are left, so exactly that short size is allowed. A
    // shorter size answers 0x03, and a full page past the image end answers 0x08.
    QTest::newRow("short last object") << 2 << 1808u << success(0x01);
    QTest::newRow("last object, too short") << 2 << 1000u << bytes({0x60, 0x01, 0x03});
    QTest::newRow("full page past the image end") << 2 << 4096u << bytes({0x60, 0x01, 0x08});
}

void SecureDfuBootloaderTest::createDataObject()
{
    QFETCH(int, executedObjects);
    QFETCH(quint32, size);
    QFETCH(QByteArray, answer);
    acceptInitPacket();
    for (int i = 0; i < executedObjects; ++i)
        sendDataObject(m_image.mid(i * 4096, 4096));
    QCOMPARE(request(create(dataObject, size)).toHex(' '), answer.toHex(' '));
}

void SecureDfuBootloaderTest::createRewindsToLastExecutedObject()
{
    acceptInitPacket();
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    sendPackets(m_image.left(2000));
    // The second Create drops the 2000 unexecuted bytes, so Select reports offset 0 again.
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    QCOMPARE(request(select(dataObject)), selectAnswer(4096, 0, 0));

    sendPackets(m_image.left(4096));
    QCOMPARE(request(execute()), success(0x04));
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    sendPackets(m_image.mid(4096, 1000));
    // Offsets count across the whole image: 4096 executed plus 1000 pending gives 5096, with the
    // CRC of the first 5096 bytes.
    QCOMPARE(request(select(dataObject)), selectAnswer(4096, 5096, crcOf(m_image.left(5096))));
    // Create rewinds to the end of the last executed object, 4096, and discards the 1000 pending
    // bytes.
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    QCOMPARE(request(checksum()), checksumAnswer(4096, crcOf(m_image.left(4096))));
    // A refused Create rewinds nothing.
    sendPackets(m_image.mid(4096, 40));
    QCOMPARE(request(create(dataObject, 0)), bytes({0x60, 0x01, 0x03}));
    // The refused size-0 Create left the 40 bytes sent before it in place, so the offset is 4096 +
    // 40 = 4136.
    QCOMPARE(request(checksum()), checksumAnswer(4136, crcOf(m_image.left(4136))));
    // A new init packet starts everything again.
    acceptInitPacket();
    QCOMPARE(request(select(dataObject)), selectAnswer(4096, 0, 0));
}

void SecureDfuBootloaderTest::checksumCoversTheWholeStream()
{
    acceptInitPacket();
    sendDataObject(m_image.left(4096));
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    sendPackets(m_image.mid(4096, 300));
    // 4096 executed plus 300 pending gives 4396, and the CRC spans both objects, not only the
    // current one.
    QCOMPARE(request(checksum()), checksumAnswer(4396, crcOf(m_image.left(4396))));
    // The command object keeps its own stream.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 135, crcOf(patterned(135))));
    // Once the command type is selected, Checksum reports that object's 135 bytes instead of the
    // data stream.
    QCOMPARE(request(checksum()), checksumAnswer(135, crcOf(patterned(135))));
}

void SecureDfuBootloaderTest::executeOfIncompleteDataObjectIsRefused()
{
    acceptInitPacket();
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    sendPackets(m_image.left(4080));
    // With 4080 of 4096 bytes sent, Execute answers 0x08 and the executed offset stays 0. The last
    // 16 bytes then complete the page, and Execute moves the offset to 4096.
    QCOMPARE(request(execute()), bytes({0x60, 0x04, 0x08}));
    QCOMPARE(m_bootloader->executedDataOffset(), 0u);
    sendPackets(m_image.mid(4080, 16));
    QCOMPARE(request(execute()), success(0x04));
    QCOMPARE(m_bootloader->executedDataOffset(), 4096u);
}

void SecureDfuBootloaderTest::dataPacketsBeyondObjectAreIgnored()
{
    acceptInitPacket();
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    sendPackets(m_image.left(4096));
    // A packet sent after the object is full is dropped, so the checksum still covers 4096 bytes.
    m_bootloader->packetWrite(m_image.mid(4096, 20));
    QCOMPARE(request(checksum()), checksumAnswer(4096, crcOf(m_image.left(4096))));
}

void SecureDfuBootloaderTest::receiptNotifications()
{
    acceptInitPacket();
    QCOMPARE(request(setPrn(3)), success(0x02));
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    QVector<QByteArray> receipts;
    for (int i = 0; i < 7; ++i) {
        const auto response = m_bootloader->packetWrite(m_image.mid(i * 20, 20));
        if (response.notification)
            receipts.append(*response.notification);
    }
    // With PRN 3, a receipt shaped like a Checksum answer follows packets 3 and 6, at offsets 60
    // and 120; the seventh packet brings none.
    QCOMPARE(receipts, (QVector<QByteArray>{checksumAnswer(60, crcOf(m_image.left(60))),
                                            checksumAnswer(120, crcOf(m_image.left(120)))}));

    // Create restarts the count.
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    // Once Create has rewound to 0, the first two packets are silent and the third brings a
    // receipt.
    QVERIFY(!m_bootloader->packetWrite(m_image.mid(0, 20)).notification);
    QVERIFY(!m_bootloader->packetWrite(m_image.mid(20, 20)).notification);
    QVERIFY(m_bootloader->packetWrite(m_image.mid(40, 20)).notification);

    // Interval 0 switches receipts off.
    QCOMPARE(request(setPrn(0)), success(0x02));
    for (int i = 3; i < 10; ++i)
        QVERIFY(!m_bootloader->packetWrite(m_image.mid(i * 20, 20)).notification);
}

void SecureDfuBootloaderTest::refusedPacketsCountTowardsReceipts()
{
    QCOMPARE(request(setPrn(2)), success(0x02));
    // Before any init packet, data is refused as not permitted.
    QCOMPARE(request(select(dataObject)), selectAnswer(4096, 0, 0));
    // With PRN 2, the first refused packet is silent. The second is counted like an accepted
    // packet and gets an error in place of a receipt: opcode 0x03 with result 0x08.
    QVERIFY(!m_bootloader->packetWrite(m_image.mid(0, 20)).notification);
    QCOMPARE(m_bootloader->packetWrite(m_image.mid(20, 20)).notification.value_or(QByteArray()),
             bytes({0x60, 0x03, 0x08}));
    // After a select of an unknown type the object is invalid.
    QCOMPARE(request(select(0x05)), bytes({0x60, 0x06, 0x05}));
    QVERIFY(!m_bootloader->packetWrite(m_image.mid(0, 20)).notification);
    QCOMPARE(m_bootloader->packetWrite(m_image.mid(20, 20)).notification.value_or(QByteArray()),
             bytes({0x60, 0x03, 0x05}));
    // A packet past the object's end is refused; the one before it was taken.
    acceptInitPacket();
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    // PRN is off while 4080 bytes go out, so their receipts do not interfere; it is then set to 2
    // so counting starts at the 16-byte packet.
    QCOMPARE(request(setPrn(0)), success(0x02));
    sendPackets(m_image.left(4080));
    QCOMPARE(request(setPrn(2)), success(0x02));
    QVERIFY(!m_bootloader->packetWrite(m_image.mid(4080, 16)).notification);
    // The 16-byte packet completed the object and counts as the first. The next packet, past the
    // end, is the second and draws result 0x03; the count then restarts, so of the two further
    // refused packets only the second is answered.
    QCOMPARE(m_bootloader->packetWrite(m_image.mid(4096, 20)).notification.value_or(QByteArray()),
             bytes({0x60, 0x03, 0x03}));
    QVERIFY(!m_bootloader->packetWrite(m_image.mid(4096, 20)).notification);
    QCOMPARE(m_bootloader->packetWrite(m_image.mid(4096, 20)).notification.value_or(QByteArray()),
             bytes({0x60, 0x03, 0x03}));
    // None of the refused packets was taken, so the offset remains 4096.
    QCOMPARE(request(checksum()), checksumAnswer(4096, crcOf(m_image.left(4096))));
}

void SecureDfuBootloaderTest::activityIsCommandCreateAndDataExecute()
{
    const auto activity = [this](const QByteArray &bytes) { return m_bootloader->controlPointWrite(bytes).activity; };
    // Activity is reported for any command-object Create, even a refused size-0 one, and for an
    // accepted data Execute. Checksum, Select, data Create, a refused Execute and Set PRN report
    // none.
    QVERIFY(activity(create(commandObject, 0))); // even when refused
    QVERIFY(activity(create(commandObject, 135)));
    sendPackets(patterned(135));
    QVERIFY(!activity(checksum()));
    QVERIFY(!activity(execute()));
    QVERIFY(!activity(select(dataObject)));
    QVERIFY(!activity(create(dataObject, 4096)));
    sendPackets(m_image.left(4000));
    QVERIFY(!activity(execute())); // refused: the object is incomplete
    sendPackets(m_image.mid(4000, 96));
    QVERIFY(activity(execute()));
    QVERIFY(!activity(setPrn(0)));
}

void SecureDfuBootloaderTest::linkLossKeepsTheAcceptedInitPacket()
{
    const QByteArray initPacket = patterned(135);
    acceptInitPacket(initPacket);
    sendDataObject(m_image.left(4096));
    QCOMPARE(request(create(dataObject, 4096)), success(0x01));
    sendPackets(m_image.mid(4096, 100));

    // linkLost drops the notification subscription and all data, executed or not, but keeps the
    // accepted command object.
    m_bootloader->linkLost();
    // A new connection has to subscribe again.
    QCOMPARE(m_bootloader->controlPointWrite(select(dataObject)).status, WriteStatus::CccdImproperlyConfigured);
    m_bootloader->setNotificationsEnabled(true);
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 135, crcOf(initPacket)));
    // Executing the kept command object succeeds without calling the validator again, so calls
    // stays 1.
    QCOMPARE(request(execute()), success(0x04));
    QCOMPARE(m_validator->calls, 1);
    QCOMPARE(request(select(dataObject)), selectAnswer(4096, 0, 0));
    // The update goes on from the start of the image.
    sendDataObject(m_image.left(4096));
    sendDataObject(m_image.mid(4096, 4096));
    // 1808 bytes complete the image, so this Execute restarts into the new image.
    QCOMPARE(request(create(dataObject, 1808)), success(0x01));
    sendPackets(m_image.mid(8192));
    const auto response = m_bootloader->controlPointWrite(execute());
    QCOMPARE(response.notification.value_or(QByteArray()), success(0x04));
    QCOMPARE(response.restart, Restart::NewImage);
}

void SecureDfuBootloaderTest::linkLossBeforeAnInitPacketKeepsNothing()
{
    QCOMPARE(request(create(commandObject, 135)), success(0x01));
    sendPackets(patterned(100));
    m_bootloader->linkLost();
    m_bootloader->setNotificationsEnabled(true);
    // A command object that was never executed is discarded on link loss: Select shows 0, and
    // Execute answers 0x05.
    QCOMPARE(request(select(commandObject)), selectAnswer(512, 0, 0));
    QCOMPARE(request(execute()), bytes({0x60, 0x04, 0x05}));
    QVERIFY(!m_bootloader->initPacketAccepted());
}

void SecureDfuBootloaderTest::completeImageRestartsWithNewVersion()
{
    acceptInitPacket();
    sendDataObject(m_image.left(4096));
    sendDataObject(m_image.mid(4096, 4096));
    QCOMPARE(request(create(dataObject, 1808)), success(0x01));
    sendPackets(m_image.mid(8192));
    // The final Execute asks for a restart into the new image, carries the init packet's firmware
    // version 100, and receivedImage() returns the whole upload.
    const auto response = m_bootloader->controlPointWrite(execute());
    QCOMPARE(response.notification.value_or(QByteArray()), success(0x04));
    QCOMPARE(response.restart, Restart::NewImage);
    QCOMPARE(response.firmwareVersion, newVersion);
    QCOMPARE(m_bootloader->receivedImage(), m_image);
}

void SecureDfuBootloaderTest::tamperedImageRestartsPreviousApplication()
{
    acceptInitPacket();
    QByteArray tampered = m_image;
    // Byte 5000 lies in the second object, which covers bytes 4096 to 8191.
    tampered[5000] = char(tampered.at(5000) ^ 0x01);
    sendDataObject(tampered.left(4096));
    sendDataObject(tampered.mid(4096, 4096));
    // Objects before the last are executed without complaint: only the whole image is hashed.
    QCOMPARE(request(create(dataObject, 1808)), success(0x01));
    sendPackets(tampered.mid(8192));
    const auto response = m_bootloader->controlPointWrite(execute());
    // The final hash mismatch answers extended error 0x0C and restarts the previous application,
    // reporting the old version 80.
    QCOMPARE(response.notification.value_or(QByteArray()), bytes({0x60, 0x04, 0x0B, 0x0C}));
    QCOMPARE(response.restart, Restart::PreviousApplication);
    QCOMPARE(response.firmwareVersion, oldVersion);
}

void SecureDfuBootloaderTest::abortRestartsPreviousApplication()
{
    acceptInitPacket();
    // A one-byte 0x0C request is answered as success for that opcode and restarts the old
    // application at version 80.
    const auto response = m_bootloader->controlPointWrite(bytes({0x0C}));
    QCOMPARE(response.notification.value_or(QByteArray()), success(0x0C));
    QCOMPARE(response.restart, Restart::PreviousApplication);
    QCOMPARE(response.firmwareVersion, oldVersion);
}

void SecureDfuBootloaderTest::signedPackageIsAccepted()
{
    const QByteArray initPacket = TestPackage::shippedInitPacket();
    const QByteArray image = TestPackage::shippedImage();
    QCOMPARE(initPacket.size(), 135);
    // 63632 bytes make 15 full pages and a last object of 2192 bytes, so the loop below runs 16
    // times.
    QCOMPARE(image.size(), 63632);
    m_bootloader = std::make_unique<SecureDfuBootloader>(TestPackage::validator(), penSettings());
    m_bootloader->setNotificationsEnabled(true);
    acceptInitPacket(initPacket);
    for (int at = 0; at < image.size(); at += 4096) {
        const QByteArray object = image.mid(at, 4096);
        QCOMPARE(request(create(dataObject, quint32(object.size()))), success(0x01));
        sendPackets(object);
        // Each checksum covers the image up to the end of the current object.
        QCOMPARE(request(checksum()), checksumAnswer(quint32(at + object.size()), crcOf(image.left(at + object.size()))));
        const auto response = m_bootloader->controlPointWrite(execute());
        QCOMPARE(response.notification.value_or(QByteArray()), success(0x04));
        // Only the Execute that reaches the image end asks for a restart.
        QCOMPARE(response.restart, at + 4096 >= image.size() ? Restart::NewImage : Restart::None);
    }
}

void SecureDfuBootloaderTest::signedPackageRefusals_data()
{
    QTest::addColumn<QByteArray>("initPacket");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("initAnswer");
    QTest::addColumn<QByteArray>("finalAnswer");

    const QByteArray image = TestPackage::shippedImage();
    const QByteArray initPacket = TestPackage::shippedInitPacket();

    QByteArray badSignature = initPacket;
    // Flips one bit in the last byte of the shipped init packet; the validator refuses it with
    // 0x05, and the upload stops there.
    badSignature[badSignature.size() - 1] = char(badSignature.at(badSignature.size() - 1) ^ 0x01);
    // An empty final answer marks rows whose data must not be accepted at all.
    QTest::newRow("tampered signature") << badSignature << image << bytes({0x60, 0x04, 0x05})
                                        << QByteArray();

    QByteArray unsignedImage = image;
    unsignedImage[10] = char(unsignedImage.at(10) ^ 0x80);
    // An altered image that comes with its own signed init packet passes both stages, so
    // acceptance rests on signature and hash, not on the shipped image.
    QTest::newRow("another image with its own signed packet")
        << TestPackage::signedInitPacketFor(unsignedImage) << unsignedImage << success(0x04)
        << success(0x04);

    QByteArray tamperedImage = image;
    tamperedImage[image.size() - 1] = char(tamperedImage.at(image.size() - 1) ^ 0x01);
    // The shipped init packet is accepted, and only the final Execute fails, with extended 0x0C,
    // because the image's last byte changed.
    QTest::newRow("tampered image") << initPacket << tamperedImage << success(0x04)
                                    << bytes({0x60, 0x04, 0x0B, 0x0C});
    // Bytes that are not an init packet are refused with 0x05 by the real validator.
    QTest::newRow("garbage init packet") << patterned(135) << image << bytes({0x60, 0x04, 0x05})
                                         << QByteArray();
}

void SecureDfuBootloaderTest::signedPackageRefusals()
{
    QFETCH(QByteArray, initPacket);
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, initAnswer);
    QFETCH(QByteArray, finalAnswer);
    QVERIFY(!initPacket.isEmpty());
    m_bootloader = std::make_unique<SecureDfuBootloader>(TestPackage::validator(), penSettings());
    m_bootloader->setNotificationsEnabled(true);
    QCOMPARE(request(create(commandObject, quint32(initPacket.size()))), success(0x01));
    sendPackets(initPacket);
    QCOMPARE(request(execute()).toHex(' '), initAnswer.toHex(' '));
    // Rows whose init packet is refused only check that a data Create is then refused with 0x08.
    if (finalAnswer.isEmpty()) {
        QCOMPARE(request(create(dataObject, 4096)), bytes({0x60, 0x01, 0x08}));
        return;
    }
    QByteArray lastAnswer;
    for (int at = 0; at < image.size(); at += 4096) {
        const QByteArray object = image.mid(at, 4096);
        QCOMPARE(request(create(dataObject, quint32(object.size()))), success(0x01));
        sendPackets(object);
        // Only the last Execute's answer is kept; earlier objects are executed before the whole
        // image is hashed.
        lastAnswer = request(execute());
    }
    QCOMPARE(lastAnswer.toHex(' '), finalAnswer.toHex(' '));
}

QTEST_GUILESS_MAIN(SecureDfuBootloaderTest)
#include "tst_securedfubootloader.moc"
