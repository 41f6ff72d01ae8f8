/*
 * Wraps another validator and returns its answer, except that any packet the inner one decoded is
 * reported as a success with extended error 0. Undecodable packets keep the inner verdict.
 */
#include "trustingvalidator.h"

#include "bootloader/securedfucodes.h"

TrustingValidator::TrustingValidator(std::shared_ptr<const virtualpen::InitPacketValidator> innerValidator)
    : inner(std::move(innerValidator))
{
}

virtualpen::InitValidation TrustingValidator::validate(const QByteArray &initPacket) const
{
    virtualpen::InitValidation validation = inner->validate(initPacket);
    if (validation.decoded) {
        validation.result = virtualpen::securedfu::byteOf(virtualpen::securedfu::Result::Success);
        validation.extendedError = 0;
    }
    return validation;
}
