#include "defaultinitpacketvalidator.h"

#include "bootloader/securedfucodes.h"
#include "signedinitpacketvalidator.h"
#include "testbootloaderkey.h"

#include <optional>
#include <utility>

namespace virtualpen {

namespace {

// Refuses every init packet as one whose signature does not verify: a pen without a usable
// key must never accept an update.
class RefusingValidator : public InitPacketValidator
{
public:
    InitValidation validate(const QByteArray &) const override
    {
        InitValidation refusal;
        refusal.decoded = true;
        refusal.result = securedfu::byteOf(securedfu::Result::InvalidObject);
        return refusal;
    }
};

} // namespace

std::shared_ptr<const InitPacketValidator> defaultInitPacketValidator()
{
    const std::optional<vxdfu::EcdsaP256Verifier> key =
        vxdfu::EcdsaP256Verifier::fromPem(QByteArray(testBootloaderPublicKeyPem));
    if (!key)
        return std::make_shared<RefusingValidator>();
    return std::make_shared<vxdfu::SignedInitPacketValidator>(*key);
}

} // namespace virtualpen
