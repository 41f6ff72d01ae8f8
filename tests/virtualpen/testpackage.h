#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

namespace virtualpen {
class InitPacketValidator;
}
namespace vxdfu {
class InitPacket;
}

// The firmware package the utility ships (stand-ins signed with the repository's test key),
// and signed packets for other images, for tests that need the real init packet checks.
class TestPackage
{
public:
    static QByteArray shippedInitPacket();
    static QByteArray shippedImage();
    // A signed init packet describing image, made with the test key.
    static QByteArray signedInitPacketFor(const QByteArray &image);
    // The shipped image's init packet with its fields changed, then signed with the test key.
    static QByteArray signedInitPacketWith(const std::function<void(vxdfu::InitPacket &)> &change);
    static std::shared_ptr<const virtualpen::InitPacketValidator> validator();
};
