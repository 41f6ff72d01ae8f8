#pragma once

#include "bootloader/initpacketvalidator.h"

#include <memory>

// The pen's init packet check with its verdict on the signature overruled: whatever decodes is
// accepted, so fuzzed requests reach the data objects behind a command no fuzzer can sign.
class TrustingValidator : public virtualpen::InitPacketValidator
{
public:
    explicit TrustingValidator(std::shared_ptr<const virtualpen::InitPacketValidator> inner);

    virtualpen::InitValidation validate(const QByteArray &initPacket) const override;

private:
    std::shared_ptr<const virtualpen::InitPacketValidator> inner;
};
