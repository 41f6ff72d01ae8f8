#include "ecdsap256signer.h"
#include "ecdsap256verifier.h"
#include "firmwarepackagebuilder.h"
#include "initpacket.h"
#include "signedinitpacketvalidator.h"
#include "standinimage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtTest>

using vxdfu::FirmwarePackageBuilder;
using vxdfu::InitPacket;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString committedFile(const QString &name)
{
    return QStringLiteral(VX_COMMITTED_PACKAGE_DIR "/") + name;
}

} // namespace

class TestFirmwarePackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void generatorReproducesCommittedFiles_data();
    void generatorReproducesCommittedFiles();
    void committedInitPacketDescribesItsImage_data();
    void committedInitPacketDescribesItsImage();
    void embeddedResourcesAreTheConfiguredFiles_data();
    void embeddedResourcesAreTheConfiguredFiles();

private:
    void addStandInRows();
};

void TestFirmwarePackage::initTestCase()
{
    Q_INIT_RESOURCE(vxfirmwareupdategui);
}

void TestFirmwarePackage::addStandInRows()
{
    QTest::addColumn<QString>("stem");
    QTest::addColumn<int>("imageSize");
    for (const FirmwarePackageBuilder::StandIn &standIn : FirmwarePackageBuilder::standIns())
        QTest::newRow(qPrintable(standIn.stem)) << standIn.stem << standIn.imageSize;
}

void TestFirmwarePackage::generatorReproducesCommittedFiles_data()
{
    addStandInRows();
}

void TestFirmwarePackage::generatorReproducesCommittedFiles()
{
    QFETCH(QString, stem);
    QFETCH(int, imageSize);

    const std::optional<vxdfu::EcdsaP256Signer> signer = vxdfu::EcdsaP256Signer::fromPem(
        readFile(QStringLiteral(VX_KEYS_DIR "/TEST-ONLY-dfu-signing-key.pem")));
    QVERIFY(signer);
    const QByteArray image = vxdfu::StandInImage::generate(stem, imageSize);
    const QByteArray initPacket = FirmwarePackageBuilder(*signer).signedInitPacket(image);

    QCOMPARE(initPacket.size(), 135);
    QVERIFY(image == readFile(committedFile(stem + ".bin")));
    QCOMPARE(initPacket.toHex(), readFile(committedFile(stem + ".dat")).toHex());
}

void TestFirmwarePackage::committedInitPacketDescribesItsImage_data()
{
    addStandInRows();
}

void TestFirmwarePackage::committedInitPacketDescribesItsImage()
{
    QFETCH(QString, stem);
    QFETCH(int, imageSize);

    const QByteArray image = readFile(committedFile(stem + ".bin"));
    const QByteArray initPacket = readFile(committedFile(stem + ".dat"));
    QCOMPARE(image.size(), imageSize);

    const std::optional<InitPacket> packet = InitPacket::decode(initPacket);
    QVERIFY(packet);
    QCOMPARE(packet->firmwareType, InitPacket::FirmwareType::Application);
    QCOMPARE(packet->hashType, InitPacket::HashType::Sha256);
    QCOMPARE(packet->sha256.toHex(),
             QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    QCOMPARE(packet->appSize, quint32(imageSize));
    QVERIFY(packet->firmwareVersion >= 99);

    const std::optional<vxdfu::EcdsaP256Verifier> testKey = vxdfu::EcdsaP256Verifier::fromPem(
        readFile(QStringLiteral(VX_KEYS_DIR "/TEST-ONLY-dfu-signing-key.pub.pem")));
    QVERIFY(testKey);
    QCOMPARE(packet->signatureType, InitPacket::SignatureType::EcdsaP256Sha256);
    QVERIFY(testKey->verify(*InitPacket::signedCommandBytes(initPacket), packet->signature));
    const vxdfu::SignedInitPacketValidator validator(*testKey);
    const virtualpen::InitValidation validation = validator.validate(initPacket);
    QVERIFY(validation.decoded);
    QCOMPARE(static_cast<int>(validation.result), 0x01);
    // What the pens' bootloaders check the package against: hardware version 52, and the
    // SoftDevices an nRF52832 bootloader of SDK 15-17 runs on.
    QCOMPARE(validation.command.hardwareVersion.value_or(0), quint32(52));
    QVERIFY(validation.command.softDeviceRequired.contains(0x0101));
}

void TestFirmwarePackage::embeddedResourcesAreTheConfiguredFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::newRow("Nibox-Ori.dat") << QStringLiteral("Nibox-Ori.dat") << qint64(135);
    QTest::newRow("Nibox-Ori.bin") << QStringLiteral("Nibox-Ori.bin") << qint64(63632);
    QTest::newRow("Zovod_Ava_VIR.dat") << QStringLiteral("Zovod_Ava_VIR.dat") << qint64(135);
    QTest::newRow("Zovod_Ava_VIR.bin") << QStringLiteral("Zovod_Ava_VIR.bin") << qint64(63808);
}

// Whichever folder the build embeds (the stand-ins or the vendor's files), the resources are
// that folder's bytes, uncompressed, at the sizes the transfer expects.
void TestFirmwarePackage::embeddedResourcesAreTheConfiguredFiles()
{
    QFETCH(QString, name);
    QFETCH(qint64, size);

    QFile resource(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/") + name);
    QVERIFY2(resource.open(QIODevice::ReadOnly), qPrintable(resource.errorString()));
    QCOMPARE(resource.size(), size);
    const QByteArray embedded = resource.readAll();
    QCOMPARE(qint64(embedded.size()), size);
    QVERIFY(embedded == readFile(QStringLiteral(VX_EMBEDDED_PACKAGE_DIR "/") + name));
}

QTEST_GUILESS_MAIN(TestFirmwarePackage)
#include "tst_firmwarepackage.moc"
