// Init packet decoding: the structural decoder, the signed command's bytes, and the pen's
// whole check (decode, signature, fields) of any bytes received as a command object.
#include "bootloader/initpacketvalidator.h"
#include "defaultinitpacketvalidator.h"
#include "initpacket.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const auto validator = virtualpen::defaultInitPacketValidator();
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const std::optional<vxdfu::InitPacket> packet = vxdfu::InitPacket::decode(bytes);
    if (packet) {
        if (packet->sha256.size() > vxdfu::InitPacket::Sha256Size
            || packet->signature.size() > vxdfu::InitPacket::SignatureSize)
            std::abort();
        // What decodes re-encodes into something that decodes to the same values. A signed
        // command whose signature is empty decodes (the signature check refuses it later) but
        // re-encodes as a bare command, without its signature type.
        vxdfu::InitPacket expected = *packet;
        if (!expected.isSigned())
            expected.signatureType = vxdfu::InitPacket::SignatureType::EcdsaP256Sha256;
        const std::optional<vxdfu::InitPacket> again = vxdfu::InitPacket::decode(packet->encode());
        if (!again || *again != expected)
            std::abort();
    }
    (void)vxdfu::InitPacket::signedCommandBytes(bytes);
    const virtualpen::InitValidation validation = validator->validate(bytes);
    if (validation.decoded != packet.has_value())
        std::abort();
    return 0;
}
