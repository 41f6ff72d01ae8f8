// The Secure DFU codec: the bytes of each request, and the reading of answers, which must
// refuse anything that is not the usable answer a step needs and never read past the end.
#include "dfu/dfuanswer.h"
#include "dfu/dfurequest.h"
#include "dfu/dfustate.h"

#include <QtTest>

#include <cstring>
#include <memory>

using namespace dfu;

// Lets addColumn and QFETCH carry the fault kind.
Q_DECLARE_METATYPE(dfu::AnswerFault::Kind)

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

class DfuCodecTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs the built bytes with the bytes expected on the wire and the opcode they start
    // with.
    void requestsKnowTheirBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("opcode");

        // Two size bytes, least significant first: 0x1234 becomes 34 12.
        QTest::newRow("set PRN 0") << DfuRequest::setReceiptNotification(0).bytes() << hex("020000") << 0x02;
        QTest::newRow("set PRN 0x1234") << DfuRequest::setReceiptNotification(0x1234).bytes() << hex("023412") << 0x02;
        // The second byte is the object type: 01 command, 02 data.
        QTest::newRow("select data") << DfuRequest::select(ObjectType::Data).bytes() << hex("0602") << 0x06;
        QTest::newRow("select command") << DfuRequest::select(ObjectType::Command).bytes() << hex("0601") << 0x06;
        // Opcode, type, then four little-endian size bytes: 135 is 0x87, so 87 00 00 00.
        QTest::newRow("create command 135")
            << DfuRequest::create(ObjectType::Command, 135).bytes() << hex("010187000000") << 0x01;
        QTest::newRow("create data 4096")
            << DfuRequest::create(ObjectType::Data, 4096).bytes() << hex("010200100000") << 0x01;
        // Distinct bytes show the order: 0x89ABCDEF is sent as ef cd ab 89.
        QTest::newRow("create data, all size bytes")
            << DfuRequest::create(ObjectType::Data, 0x89ABCDEF).bytes() << hex("0102efcdab89") << 0x01;
        QTest::newRow("calculate checksum") << DfuRequest::calculateChecksum().bytes() << hex("03") << 0x03;
        QTest::newRow("execute") << DfuRequest::execute().bytes() << hex("04") << 0x04;
    }

    void requestsKnowTheirBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, expected);
        QFETCH(int, opcode);
        // Compared as spaced hex so a failure prints readable bytes.
        QCOMPARE(bytes.toHex(' '), expected.toHex(' '));
        // Every request begins with its opcode.
        QCOMPARE(int(quint8(bytes.at(0))), opcode);
    }

    void anAnswerIsAResponseEchoingItsRequest_data()
    {
        QTest::addColumn<QByteArray>("notification");
        QTest::addColumn<bool>("answersCreate");

        // An answer needs 0x60 followed by the request's opcode; the result byte need not be
        // present or be a success.
        QTest::newRow("success") << hex("600101") << true;
        QTest::newRow("refusal") << hex("600105") << true;
        QTest::newRow("only code and opcode") << hex("6001") << true;
        // A wrong echo, a wrong first byte or fewer than two bytes is not an answer to Create.
        QTest::newRow("another request's answer") << hex("600201") << false;
        QTest::newRow("not a response") << hex("610101") << false;
        QTest::newRow("one byte") << hex("60") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void anAnswerIsAResponseEchoingItsRequest()
    {
        QFETCH(QByteArray, notification);
        QFETCH(bool, answersCreate);
        // isAnswerTo only checks the echo, not the result.
        QCOMPARE(isAnswerTo(notification, Opcode::CreateObject), answersCreate);
    }

    void checksumAnswersAreReadOnlyWhenWholeAndSuccessful_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<AnswerFault::Kind>("fault");
        QTest::addColumn<QString>("description");
        QTest::addColumn<quint32>("offset");
        QTest::addColumn<quint32>("crc");

        using Kind = AnswerFault::Kind;
        // Layout is 60 03 and the result, then offset and CRC, four little-endian bytes each:
        // 87000000 is 135 and efbeadde is 0xDEADBEEF.
        QTest::newRow("whole") << hex("60030187000000efbeadde") << Kind::None << QStringLiteral("valid")
                               << quint32(135) << quint32(0xDEADBEEF);
        // Trailing bytes past the eleventh are ignored.
        QTest::newRow("longer than needed") << hex("60030100100000785634120000") << Kind::None
                                            << QStringLiteral("valid") << quint32(4096) << quint32(0x12345678);
        // The length needed depends on what is known: 3 bytes until the result says success, then
        // 11.
        QTest::newRow("three bytes") << hex("600301") << Kind::TooShort << QStringLiteral("3 bytes, 11 needed")
                                     << quint32(0) << quint32(0);
        QTest::newRow("one byte short") << hex("60030187000000efbead") << Kind::TooShort
                                        << QStringLiteral("10 bytes, 11 needed") << quint32(0) << quint32(0);
        QTest::newRow("no result") << hex("6003") << Kind::TooShort << QStringLiteral("2 bytes, 3 needed")
                                   << quint32(0) << quint32(0);
        // Any result other than 01 is a refusal, and its payload is not read, so the fields stay
        // zero.
        QTest::newRow("refused") << hex("600305") << Kind::Refused << QStringLiteral("result 0x05")
                                 << quint32(0) << quint32(0);
        QTest::newRow("refused, with payload") << hex("60030887000000efbeadde") << Kind::Refused
                                               << QStringLiteral("result 0x08") << quint32(0) << quint32(0);
        // Result 0x0b is followed by an extended error byte, which is reported when present.
        QTest::newRow("extended error") << hex("60030b0c") << Kind::Refused
                                        << QStringLiteral("result 0x0b, extended error 0x0c") << quint32(0) << quint32(0);
        QTest::newRow("extended error, its byte missing") << hex("60030b") << Kind::Refused
                                                          << QStringLiteral("result 0x0b") << quint32(0) << quint32(0);
        // A zero result is refused too, not taken as success.
        QTest::newRow("result invalid") << hex("600300") << Kind::Refused << QStringLiteral("result 0x00")
                                        << quint32(0) << quint32(0);
        // Another opcode, another first byte or no bytes at all is not this step's answer.
        QTest::newRow("another opcode") << hex("60040187000000efbeadde") << Kind::NotAnAnswer
                                        << QStringLiteral("not an answer") << quint32(0) << quint32(0);
        QTest::newRow("not a response") << hex("20030187000000efbeadde") << Kind::NotAnAnswer
                                        << QStringLiteral("not an answer") << quint32(0) << quint32(0);
        QTest::newRow("empty") << QByteArray() << Kind::NotAnAnswer << QStringLiteral("not an answer")
                               << quint32(0) << quint32(0);
    }

    void checksumAnswersAreReadOnlyWhenWholeAndSuccessful()
    {
        QFETCH(QByteArray, answer);
        QFETCH(AnswerFault::Kind, fault);
        QFETCH(QString, description);
        QFETCH(quint32, offset);
        QFETCH(quint32, crc);

        // A copy exactly as long as the answer, so a read past its end is seen by the sanitizer.
        const std::unique_ptr<char[]> exact(new char[size_t(qMax(1, answer.size()))]);
        std::memcpy(exact.get(), answer.constData(), size_t(answer.size()));
        // fromRawData does not copy, so the parser reads only the exact buffer.
        const auto parsed = readChecksumAnswer(QByteArray::fromRawData(exact.get(), answer.size()));
        QCOMPARE(parsed.fault.kind, fault);
        QCOMPARE(parsed.fault.toString(), description);
        // Only fault None counts as valid.
        QCOMPARE(parsed.isValid(), fault == AnswerFault::Kind::None);
        // Fields stay zero on any fault.
        QCOMPARE(parsed.fields.offset, offset);
        QCOMPARE(parsed.fields.crc, crc);
    }

    void selectAnswersNeedMaximumSizeAndOffset_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint32>("maxObjectSize");
        QTest::addColumn<quint32>("offset");

        // After 60 06 01 come the maximum size and the offset, four bytes each: 00100000 is 4096
        // and 20000000 is 32. A trailing checksum is optional.
        QTest::newRow("whole, with checksum") << hex("6006010010000020000000aabbccdd") << true << quint32(4096)
                                              << quint32(32);
        QTest::newRow("without checksum") << hex("6006010010000020000000") << true << quint32(4096) << quint32(32);
        // An offset cut short or missing makes the answer invalid and leaves both fields zero.
        QTest::newRow("offset cut") << hex("60060100100000200000") << false << quint32(0) << quint32(0);
        QTest::newRow("maximum size only") << hex("60060100100000") << false << quint32(0) << quint32(0);
        QTest::newRow("refused") << hex("600602") << false << quint32(0) << quint32(0);
        // The right layout under the checksum opcode is still not a Select answer.
        QTest::newRow("checksum answer") << hex("6003010010000020000000") << false << quint32(0) << quint32(0);
    }

    void selectAnswersNeedMaximumSizeAndOffset()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, valid);
        QFETCH(quint32, maxObjectSize);
        QFETCH(quint32, offset);
        const auto parsed = readSelectAnswer(answer);
        QCOMPARE(parsed.isValid(), valid);
        QCOMPARE(parsed.fields.maxObjectSize, maxObjectSize);
        QCOMPARE(parsed.fields.offset, offset);
    }

    void acknowledgementsCheckCodeEchoAndResult_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("opcode");
        QTest::addColumn<AnswerFault::Kind>("fault");

        using Kind = AnswerFault::Kind;
        // An acknowledgement is the response code, the echoed opcode and result 01.
        QTest::newRow("create accepted") << hex("600101") << 0x01 << Kind::None;
        QTest::newRow("execute accepted") << hex("600401") << 0x04 << Kind::None;
        QTest::newRow("set PRN accepted") << hex("600201") << 0x02 << Kind::None;
        QTest::newRow("create refused") << hex("600104") << 0x01 << Kind::Refused;
        // Refusals differ only in the result; Execute with 0b and an extended byte is still a
        // refusal.
        QTest::newRow("execute, signature refused") << hex("600405") << 0x04 << Kind::Refused;
        QTest::newRow("execute, version refused") << hex("60040b05") << 0x04 << Kind::Refused;
        // Two bytes lack the result, which gives TooShort rather than a refusal.
        QTest::newRow("execute, no result") << hex("6004") << 0x04 << Kind::TooShort;
        // A Create answer checked as Execute's fails on the echo.
        QTest::newRow("answer to create read for execute") << hex("600101") << 0x04 << Kind::NotAnAnswer;
    }

    void acknowledgementsCheckCodeEchoAndResult()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, opcode);
        QFETCH(AnswerFault::Kind, fault);
        // Only the fault kind is checked here; its text is covered by the checksum rows.
        QCOMPARE(readAcknowledgement(answer, static_cast<Opcode>(opcode)).fault.kind, fault);
    }

    void everyStateHasItsMessage_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("message");

        const QString unknown = QStringLiteral("Unknown error");
        // States from Init through Completed are not failures, so each falls back to the generic
        // message.
        for (int state = DfuState::Init; state <= DfuState::Completed; ++state)
            QTest::addRow("not a failure: %d", state) << state << unknown;
        // Each failure state has its own text, matching the errors that tst_dfuanswers expects.
        QTest::newRow("file check") << int(DfuState::FileCheckFailed) << QStringLiteral("DFU file check failed");
        QTest::newRow("service") << int(DfuState::ServiceFailed) << QStringLiteral("Device service failed");
        QTest::newRow("notification") << int(DfuState::EnableNotificationFailed)
                                      << QStringLiteral("Device enable notification failed");
        QTest::newRow("connect") << int(DfuState::ConnectFailed) << QStringLiteral("Device connect failed");
        QTest::newRow("timeout") << int(DfuState::NotificationTimeout)
                                 << QStringLiteral("Device wait for notification timeout");
        QTest::newRow("refused") << int(DfuState::BootloaderRefused) << QStringLiteral("Device refused the firmware");
        QTest::newRow("invalid answer") << int(DfuState::InvalidResponse) << QStringLiteral("Device response invalid");
        QTest::newRow("checksum") << int(DfuState::ChecksumMismatch) << QStringLiteral("Device checksum mismatch");
        // Numbers outside the states, high or low, get the generic message.
        QTest::newRow("beyond the table") << 15 << unknown;
        QTest::newRow("negative") << -1 << unknown;
    }

    void everyStateHasItsMessage()
    {
        QFETCH(int, state);
        QFETCH(QString, message);
        // message() gives 8-bit text, which is compared after Latin-1 decoding.
        QCOMPARE(QString::fromLatin1(DfuState::message(state)), message);
    }
};

QTEST_GUILESS_MAIN(DfuCodecTest)
#include "tst_dfucodec.moc"
