/*
 * Builds init packet validators for pens that refuse the package. One checks signatures against a
 * key made from a fixed private key; the other wraps the default validator and alters the digest
 * it expects.
 */
#include "penvalidators.h"

#include "defaultinitpacketvalidator.h"
#include "ecdsap256signer.h"
#include "ecdsap256verifier.h"
#include "signedinitpacketvalidator.h"

namespace penvalidators {

namespace {

class AnotherDigest : public virtualpen::InitPacketValidator
{
public:
    virtualpen::InitValidation validate(const QByteArray &initPacket) const override
    {
        virtualpen::InitValidation validation = inner->validate(initPacket);
        QByteArray &digest = validation.command.sha256;
        if (!digest.isEmpty())
            digest[0] = static_cast<char>(~digest.at(0));
        return validation;
    }

private:
    std::shared_ptr<const virtualpen::InitPacketValidator> inner = virtualpen::defaultInitPacketValidator();
};

} // namespace

std::shared_ptr<const virtualpen::InitPacketValidator> trustingAnotherKey()
{
    const auto signer = vxdfu::EcdsaP256Signer::fromPrivateKey(QByteArray(31, '\0') + QByteArray(1, '\x07'));
    const auto key = signer ? vxdfu::EcdsaP256Verifier::fromRawPublicKey(signer->publicKey()) : std::nullopt;
    // Null when either the signer or the verifier cannot be built.
    if (!key)
        return nullptr;
    return std::make_shared<vxdfu::SignedInitPacketValidator>(*key);
}

std::shared_ptr<const virtualpen::InitPacketValidator> expectingAnotherDigest()
{
    return std::make_shared<AnotherDigest>();
}

} // namespace penvalidators
