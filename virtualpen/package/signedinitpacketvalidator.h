#pragma once

#include "ecdsap256verifier.h"

#include "bootloader/initpacketvalidator.h"

namespace vxdfu {

// The bootloader's first look at a received init packet: it must decode as an init command and
// carry an ECDSA P-256 signature by the holder of the bootloader's key over its command.
// Refusals carry the result and extended error codes of virtualpen::securedfu.
class SignedInitPacketValidator : public virtualpen::InitPacketValidator
{
public:
    explicit SignedInitPacketValidator(const EcdsaP256Verifier &bootloaderKey);

    virtualpen::InitValidation validate(const QByteArray &initPacket) const override;

private:
    EcdsaP256Verifier m_bootloaderKey;
};

} // namespace vxdfu
