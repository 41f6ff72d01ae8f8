#include "signedinitpacketvalidator.h"

#include "initpacket.h"

#include "bootloader/securedfucodes.h"

#include <optional>

namespace vxdfu {

namespace {

using virtualpen::securedfu::ExtendedError;
using virtualpen::securedfu::Result;
using virtualpen::securedfu::byteOf;

virtualpen::InitCommandFields fieldsOf(const InitPacket &packet)
{
    virtualpen::InitCommandFields fields;
    if (packet.present.firmwareVersion)
        fields.firmwareVersion = packet.firmwareVersion;
    if (packet.present.hardwareVersion)
        fields.hardwareVersion = packet.hardwareVersion;
    fields.softDeviceRequired = packet.softDeviceRequired;
    if (packet.present.firmwareType)
        fields.firmwareType = static_cast<quint8>(packet.firmwareType);
    if (packet.present.appSize)
        fields.appSize = packet.appSize;
    fields.hashType = static_cast<quint8>(packet.hashType);
    fields.sha256 = packet.sha256;
    fields.isDebug = packet.isDebug;
    return fields;
}

} // namespace

SignedInitPacketValidator::SignedInitPacketValidator(const EcdsaP256Verifier &bootloaderKey)
    : m_bootloaderKey(bootloaderKey)
{
}

virtualpen::InitValidation SignedInitPacketValidator::validate(const QByteArray &initPacket) const
{
    virtualpen::InitValidation validation;
    const std::optional<InitPacket> packet = InitPacket::decode(initPacket);
    if (!packet)
        return validation;
    validation.decoded = true;
    validation.command = fieldsOf(*packet);

    // The signature is checked before any field is trusted, in the bootloader's order: present,
    // of the one supported type, 64 bytes long, then verified. A signature that does not verify
    // makes the whole object invalid rather than earning an extended error.
    const std::optional<QByteArray> signedBytes = InitPacket::signedCommandBytes(initPacket);
    if (!signedBytes) {
        validation.result = byteOf(Result::ExtendedError);
        validation.extendedError = byteOf(ExtendedError::SignatureMissing);
    } else if (packet->signatureType != InitPacket::SignatureType::EcdsaP256Sha256) {
        validation.result = byteOf(Result::ExtendedError);
        validation.extendedError = byteOf(ExtendedError::WrongSignatureType);
    } else if (packet->signature.size() != InitPacket::SignatureSize) {
        validation.result = byteOf(Result::OperationFailed);
    } else if (!m_bootloaderKey.verify(*signedBytes, packet->signature)) {
        validation.result = byteOf(Result::InvalidObject);
    }
    return validation;
}

} // namespace vxdfu
