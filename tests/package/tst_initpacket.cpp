#include "initpacket.h"

#include "dfuinitpacket.pb.h"

#include <QtTest>

#include <algorithm>
#include <string>

using vxdfu::InitPacket;

Q_DECLARE_METATYPE(InitPacket)

namespace {

QByteArray sequence(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

QByteArray withLength(const char *tagHex, const QByteArray &payload)
{
    return QByteArray::fromHex(tagHex) + static_cast<char>(payload.size()) + payload;
}

QByteArray reversedBytes(QByteArray bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

InitPacket applicationPacket()
{
    InitPacket packet;
    packet.firmwareVersion = 100;
    packet.hardwareVersion = 52;
    packet.softDeviceRequired = {0xAF, 0x0101};
    packet.firmwareType = InitPacket::FirmwareType::Application;
    packet.appSize = 63632;
    packet.hashType = InitPacket::HashType::Sha256;
    packet.sha256 = sequence(32);
    packet.signatureType = InitPacket::SignatureType::EcdsaP256Sha256;
    packet.signature = QByteArray(64, '\x5A');
    return packet;
}

QByteArray serialized(const google::protobuf::MessageLite &message)
{
    const std::string bytes = message.SerializePartialAsString();
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

// A wire packet equal to applicationPacket(), to be damaged field by field.
vxdfu::wire::Packet wirePacket()
{
    vxdfu::wire::Packet packet;
    const QByteArray encoded = applicationPacket().encode();
    packet.ParseFromArray(encoded.constData(), encoded.size());
    return packet;
}

vxdfu::wire::InitCommand *wireInit(vxdfu::wire::Packet &packet)
{
    return packet.mutable_signed_command()->mutable_command()->mutable_init();
}

} // namespace

class TestInitPacket : public QObject
{
    Q_OBJECT

private slots:
    void encodesFieldsWhereTheBootloaderReadsThem();
    void roundTrips_data();
    void roundTrips();
    void refusesMalformedInput_data();
    void refusesMalformedInput();
    void refusesEveryTruncation();
    void signedCommandBytesAreTheReceivedBytes();
};

// Hand-assembled from the protobuf wire rules, independent of the generated code: a wrong
// field number, wire type or digest byte order changes these bytes.
void TestInitPacket::encodesFieldsWhereTheBootloaderReadsThem()
{
    InitPacket packet;
    packet.firmwareVersion = 1;
    packet.hardwareVersion = 2;
    packet.softDeviceRequired = {3, 4};
    packet.firmwareType = InitPacket::FirmwareType::Application;
    packet.appSize = 5;
    packet.hashType = InitPacket::HashType::Sha256;
    packet.sha256 = sequence(32);

    const QByteArray init = QByteArray::fromHex("0801" "1002" "1a020304" "2000" "3805"
                                                "4224" "0803" "1220")
                            + reversedBytes(sequence(32)) + QByteArray::fromHex("4800");
    const QByteArray command = QByteArray::fromHex("0801") + withLength("12", init);
    QCOMPARE(packet.commandBytes().toHex(), command.toHex());
    QCOMPARE(packet.encode().toHex(), withLength("0a", command).toHex());

    packet.signature = QByteArray(64, '\x11');
    const QByteArray signedCommand =
        withLength("0a", command) + QByteArray::fromHex("1000") + withLength("1a", packet.signature);
    QCOMPARE(packet.encode().toHex(), withLength("12", signedCommand).toHex());
}

void TestInitPacket::roundTrips_data()
{
    QTest::addColumn<InitPacket>("packet");

    QTest::newRow("signed application") << applicationPacket();

    InitPacket unsignedPacket = applicationPacket();
    unsignedPacket.signature.clear();
    QTest::newRow("unsigned") << unsignedPacket;

    InitPacket extremes = applicationPacket();
    extremes.firmwareVersion = 0xFFFFFFFF;
    extremes.hardwareVersion = 0;
    extremes.softDeviceRequired.clear();
    extremes.appSize = 0xFFFFFFFF;
    extremes.isDebug = true;
    QTest::newRow("extreme values, no SoftDevice list, debug") << extremes;

    InitPacket otherKinds = applicationPacket();
    otherKinds.firmwareType = InitPacket::FirmwareType::Bootloader;
    otherKinds.hashType = InitPacket::HashType::Sha512;
    otherKinds.sha256 = sequence(32); // the bootloader's decoder holds 32 digest bytes at most
    otherKinds.signatureType = InitPacket::SignatureType::Ed25519;
    QTest::newRow("bootloader, SHA-512, Ed25519") << otherKinds;

    // Every init field is optional on the wire; a bootloader refuses what it needs later.
    InitPacket bare = applicationPacket();
    bare.present = {false, false, false, false, false};
    bare.firmwareVersion = 0;
    bare.hardwareVersion = 0;
    bare.appSize = 0;
    bare.hashType = InitPacket::HashType::NoHash;
    bare.sha256.clear();
    QTest::newRow("no version, type, size or hash") << bare;

    InitPacket shortDigest = applicationPacket();
    shortDigest.sha256 = sequence(31);
    QTest::newRow("31-byte digest") << shortDigest;
}

void TestInitPacket::roundTrips()
{
    QFETCH(InitPacket, packet);
    const std::optional<InitPacket> decoded = InitPacket::decode(packet.encode());
    QVERIFY(decoded);
    QVERIFY(*decoded == packet);
}

void TestInitPacket::refusesMalformedInput_data()
{
    QTest::addColumn<QByteArray>("input");

    QTest::newRow("empty") << QByteArray();
    QByteArray garbage(135, '\0');
    quint32 state = 0x12345678;
    for (char &byte : garbage) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    QTest::newRow("random garbage") << garbage;
    QTest::newRow("trailing byte") << applicationPacket().encode() + QByteArray(1, '\xFF');
    QTest::newRow("signed command twice")
        << applicationPacket().encode() + applicationPacket().encode();

    vxdfu::wire::Packet both = wirePacket();
    *both.mutable_command() = both.signed_command().command();
    QTest::newRow("bare and signed command") << serialized(both);

    QTest::newRow("neither command") << serialized(vxdfu::wire::Packet());

    vxdfu::wire::Packet reset = wirePacket();
    reset.mutable_signed_command()->mutable_command()->set_op_code(vxdfu::wire::RESET);
    QTest::newRow("reset command") << serialized(reset);

    vxdfu::wire::Packet noOpCode = wirePacket();
    noOpCode.mutable_signed_command()->mutable_command()->clear_op_code();
    QTest::newRow("no op code") << serialized(noOpCode);

    vxdfu::wire::Packet noInit = wirePacket();
    noInit.mutable_signed_command()->mutable_command()->clear_init();
    QTest::newRow("no init command") << serialized(noInit);

    vxdfu::wire::Packet longHash = wirePacket();
    wireInit(longHash)->mutable_hash()->set_hash(std::string(33, 'h'));
    QTest::newRow("33-byte digest") << serialized(longHash);

    vxdfu::wire::Packet longSignature = wirePacket();
    longSignature.mutable_signed_command()->set_signature(std::string(65, 's'));
    QTest::newRow("65-byte signature") << serialized(longSignature);

    // A required field missing: protobuf refuses to parse it at all.
    vxdfu::wire::Packet noSignature = wirePacket();
    noSignature.mutable_signed_command()->clear_signature();
    QTest::newRow("no signature field") << serialized(noSignature);
}

void TestInitPacket::refusesMalformedInput()
{
    QFETCH(QByteArray, input);
    QVERIFY(!InitPacket::decode(input));
}

void TestInitPacket::refusesEveryTruncation()
{
    const QByteArray whole = applicationPacket().encode();
    for (int length = 0; length < whole.size(); ++length) {
        if (InitPacket::decode(whole.left(length)))
            QFAIL(qPrintable(QStringLiteral("a %1-byte prefix was accepted").arg(length)));
    }
}

// fw_version 100 written as a two-byte varint: valid protobuf, but re-encoding would shorten
// it, so checking the signature over a re-encoding would check other bytes than were signed.
void TestInitPacket::signedCommandBytesAreTheReceivedBytes()
{
    const QByteArray canonical = applicationPacket().commandBytes();
    QVERIFY(canonical.startsWith(QByteArray::fromHex("0801" "12")));
    QCOMPARE(canonical.mid(4, 2).toHex(), QByteArray("0864"));
    QByteArray received = canonical;
    received.replace(4, 2, QByteArray::fromHex("08e400"));
    received[3] = static_cast<char>(received.at(3) + 1);

    const QByteArray signedCommand = withLength("0a", received) + QByteArray::fromHex("1000")
                                     + withLength("1a", QByteArray(16, '\x22'));
    QVERIFY(signedCommand.size() < 128);
    const QByteArray packet = withLength("12", signedCommand);

    const std::optional<InitPacket> decoded = InitPacket::decode(packet);
    QVERIFY(decoded);
    QCOMPARE(decoded->firmwareVersion, quint32(100));
    QCOMPARE(InitPacket::signedCommandBytes(packet).value_or(QByteArray()).toHex(),
             received.toHex());
    QVERIFY(decoded->commandBytes() != received);
    QVERIFY(!InitPacket::signedCommandBytes(applicationPacket().encode() + QByteArray(1, '\x80')));
}

QTEST_GUILESS_MAIN(TestInitPacket)
#include "tst_initpacket.moc"
