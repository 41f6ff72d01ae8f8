#include "ecdsap256signer.h"
#include "ecdsap256verifier.h"
#include "initpacket.h"
#include "signedinitpacketvalidator.h"

#include "bootloader/securedfucodes.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtTest>

#include <algorithm>

using vxdfu::EcdsaP256Signer;
using vxdfu::InitPacket;
using virtualpen::securedfu::ExtendedError;


namespace {

std::optional<EcdsaP256Signer> testSigner()
{
    QFile file(QStringLiteral(VX_KEYS_DIR "/TEST-ONLY-dfu-signing-key.pem"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return EcdsaP256Signer::fromPem(file.readAll());
}

const QByteArray &image()
{
    static const QByteArray bytes(4000, '\x42');
    return bytes;
}

InitPacket applicationPacket()
{
    InitPacket packet;
    packet.firmwareVersion = 100;
    packet.hardwareVersion = 52;
    packet.softDeviceRequired = {0xAF};
    packet.firmwareType = InitPacket::FirmwareType::Application;
    packet.appSize = static_cast<quint32>(image().size());
    packet.hashType = InitPacket::HashType::Sha256;
    packet.sha256 = QCryptographicHash::hash(image(), QCryptographicHash::Sha256);
    return packet;
}

QByteArray signedWith(const EcdsaP256Signer &signer, InitPacket packet)
{
    packet.signature = signer.sign(packet.commandBytes());
    return packet.encode();
}

// Offset of the signature in an encoded signed packet: it is the last field.
int signatureOffset(const QByteArray &packet)
{
    return packet.size() - 64;
}

QByteArray flipped(QByteArray bytes, int index)
{
    bytes[index] = static_cast<char>(bytes.at(index) ^ 0x01);
    return bytes;
}

// What the validator answers: decoded or not, then the signature check's result and extended
// error, the way the bootloader reports them.
struct Verdict
{
    bool decoded;
    quint8 result;
    quint8 extendedError;
};

} // namespace

Q_DECLARE_METATYPE(Verdict)

namespace {

Verdict verdictOf(const virtualpen::InitValidation &validation)
{
    return {validation.decoded, validation.result, validation.extendedError};
}

QByteArray describe(const Verdict &verdict)
{
    return QByteArray(verdict.decoded ? "decoded" : "undecodable") + ", result "
           + QByteArray::number(verdict.result, 16) + ", extended "
           + QByteArray::number(verdict.extendedError, 16);
}

const Verdict accepted{true, 0x01, 0};
const Verdict undecodable{false, 0x01, 0};
const Verdict invalidObject{true, 0x05, 0};
const Verdict operationFailed{true, 0x0A, 0};

Verdict extended(ExtendedError error)
{
    return {true, 0x0B, virtualpen::securedfu::byteOf(error)};
}

} // namespace

class TestSignedInitPacketValidator : public QObject
{
    Q_OBJECT

private slots:
    void acceptsTheSignedPacketAndReportsIt();
    void refusesWithTheBootloadersCode_data();
    void refusesWithTheBootloadersCode();
};

void TestSignedInitPacketValidator::acceptsTheSignedPacketAndReportsIt()
{
    const std::optional<EcdsaP256Signer> signer = testSigner();
    QVERIFY(signer);
    const std::optional<vxdfu::EcdsaP256Verifier> key =
        vxdfu::EcdsaP256Verifier::fromRawPublicKey(signer->publicKey());
    QVERIFY(key);
    const vxdfu::SignedInitPacketValidator validator(*key);

    const virtualpen::InitValidation result =
        validator.validate(signedWith(*signer, applicationPacket()));
    QCOMPARE(describe(verdictOf(result)), describe(accepted));
    QCOMPARE(result.command.firmwareVersion.value_or(0), quint32(100));
    QCOMPARE(result.command.hardwareVersion.value_or(0), quint32(52));
    QCOMPARE(result.command.softDeviceRequired, QVector<quint32>{0xAF});
    QCOMPARE(result.command.firmwareType.value_or(0xFF), quint8(0));
    QCOMPARE(result.command.appSize.value_or(0), quint32(image().size()));
    QCOMPARE(result.command.hashType, quint8(3));
    QCOMPARE(result.command.sha256.toHex(),
             QCryptographicHash::hash(image(), QCryptographicHash::Sha256).toHex());

    // Fields left out stay absent, for the bootloader to refuse.
    InitPacket bare = applicationPacket();
    bare.present = {false, false, false, false, false};
    const virtualpen::InitValidation missing = validator.validate(signedWith(*signer, bare));
    QCOMPARE(describe(verdictOf(missing)), describe(accepted));
    QVERIFY(!missing.command.firmwareVersion && !missing.command.hardwareVersion);
    QVERIFY(!missing.command.firmwareType && !missing.command.appSize);
    QCOMPARE(missing.command.hashType, quint8(0));
}

void TestSignedInitPacketValidator::refusesWithTheBootloadersCode_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<Verdict>("expected");

    const std::optional<EcdsaP256Signer> signer = testSigner();
    QVERIFY(signer);
    const QByteArray valid = signedWith(*signer, applicationPacket());
    const int signatureAt = signatureOffset(valid);

    // Changes that still decode: fw_version 100 becomes 101, one digest byte changes.
    const int versionAt = valid.indexOf(QByteArray::fromHex("0864")) + 1;
    QVERIFY(versionAt > 0);
    QByteArray storedDigest = applicationPacket().sha256;
    std::reverse(storedDigest.begin(), storedDigest.end());
    const int digestAt = valid.indexOf(storedDigest);
    QVERIFY(digestAt > 0);
    QTest::newRow("flipped byte in the version")
        << flipped(valid, versionAt) << invalidObject;
    QTest::newRow("flipped byte in the hash")
        << flipped(valid, digestAt + 7) << invalidObject;
    QTest::newRow("flipped byte in the signature")
        << flipped(valid, signatureAt + 5) << invalidObject;

    QTest::newRow("truncated") << valid.left(valid.size() - 1) << undecodable;
    QTest::newRow("empty") << QByteArray() << undecodable;
    QTest::newRow("garbage") << QByteArray(135, '\xA5') << undecodable;

    QTest::newRow("unsigned") << applicationPacket().encode() << extended(ExtendedError::SignatureMissing);

    InitPacket ed25519 = applicationPacket();
    ed25519.signatureType = InitPacket::SignatureType::Ed25519;
    QTest::newRow("Ed25519 signature") << signedWith(*signer, ed25519)
                                       << extended(ExtendedError::WrongSignatureType);

    InitPacket shortSignature = applicationPacket();
    shortSignature.signature = signer->sign(shortSignature.commandBytes()).left(63);
    QTest::newRow("63-byte signature") << shortSignature.encode() << operationFailed;

    const std::optional<EcdsaP256Signer> stranger = EcdsaP256Signer::fromPrivateKey(
        QByteArray::fromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
    QVERIFY(stranger);
    QTest::newRow("signed by another key") << signedWith(*stranger, applicationPacket())
                                           << invalidObject;

    // The fields are the bootloader's to judge: a signed packet it will refuse still verifies.
    InitPacket sha512 = applicationPacket();
    sha512.hashType = InitPacket::HashType::Sha512;
    QTest::newRow("SHA-512 hash") << signedWith(*signer, sha512) << accepted;
    InitPacket bootloader = applicationPacket();
    bootloader.firmwareType = InitPacket::FirmwareType::Bootloader;
    QTest::newRow("bootloader update") << signedWith(*signer, bootloader) << accepted;
}

void TestSignedInitPacketValidator::refusesWithTheBootloadersCode()
{
    QFETCH(QByteArray, packet);
    QFETCH(Verdict, expected);

    const std::optional<EcdsaP256Signer> signer = testSigner();
    QVERIFY(signer);
    const std::optional<vxdfu::EcdsaP256Verifier> key =
        vxdfu::EcdsaP256Verifier::fromRawPublicKey(signer->publicKey());
    QVERIFY(key);
    const vxdfu::SignedInitPacketValidator validator(*key);
    QCOMPARE(describe(verdictOf(validator.validate(packet))), describe(expected));
}

QTEST_GUILESS_MAIN(TestSignedInitPacketValidator)
#include "tst_signedinitpacketvalidator.moc"
