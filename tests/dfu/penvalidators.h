#pragma once

#include <memory>

namespace virtualpen {
class InitPacketValidator;
}

// Init packet checks of pens that must refuse the embedded package.
namespace penvalidators {

// A pen whose bootloader trusts another key than the one the package is signed with.
std::shared_ptr<const virtualpen::InitPacketValidator> trustingAnotherKey();

// A pen that accepts the init packet but expects another image digest, so the image is refused
// only once it has arrived whole.
std::shared_ptr<const virtualpen::InitPacketValidator> expectingAnotherDigest();

} // namespace penvalidators
