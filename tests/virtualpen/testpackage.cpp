#include "testpackage.h"

#include "defaultinitpacketvalidator.h"
#include "ecdsap256signer.h"
#include "firmwarepackagebuilder.h"
#include "initpacket.h"

#include <QFile>

namespace {

QByteArray fileContents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

QByteArray TestPackage::shippedInitPacket()
{
    return fileContents(QStringLiteral(VX_PACKAGE_DIR "/Nibox-Ori.dat"));
}

QByteArray TestPackage::shippedImage()
{
    return fileContents(QStringLiteral(VX_PACKAGE_DIR "/Nibox-Ori.bin"));
}

namespace {

std::optional<vxdfu::EcdsaP256Signer> testSigner()
{
    return vxdfu::EcdsaP256Signer::fromPem(
        fileContents(QStringLiteral(VX_KEY_DIR "/TEST-ONLY-dfu-signing-key.pem")));
}

} // namespace

QByteArray TestPackage::signedInitPacketFor(const QByteArray &image)
{
    const auto signer = testSigner();
    if (!signer)
        return {};
    return vxdfu::FirmwarePackageBuilder(*signer).signedInitPacket(image);
}

QByteArray TestPackage::signedInitPacketWith(const std::function<void(vxdfu::InitPacket &)> &change)
{
    const auto signer = testSigner();
    if (!signer)
        return {};
    vxdfu::InitPacket packet = vxdfu::FirmwarePackageBuilder::describe(shippedImage());
    change(packet);
    // A change may have set a signature of its own (a wrong length, say); keep it then.
    if (packet.signature.isEmpty())
        packet.signature = signer->sign(packet.commandBytes());
    return packet.encode();
}

std::shared_ptr<const virtualpen::InitPacketValidator> TestPackage::validator()
{
    return virtualpen::defaultInitPacketValidator();
}
