#include "pen/pnpid.h"

#include "platform/gattcharacteristic.h"
#include "platform/gattreadresult.h"

namespace pen {

namespace {
// Vendor ID source (1), vendor ID (2), product ID (2), product version (2).
constexpr int pnpIdLength = 7;
constexpr int productVersionOffset = 5;
} // namespace

bool readPnpVersion(platform::GattCharacteristic &characteristic, quint16 &firmwareVersion)
{
    const std::shared_ptr<platform::GattReadResult> read = characteristic.readValue();
    if (!read || read->status != platform::GattCommunicationStatus::Success)
        return false;
    const QByteArray &value = read->value;
    if (value.size() == pnpIdLength) {
        const auto low = static_cast<quint8>(value.at(productVersionOffset));
        const auto high = static_cast<quint8>(value.at(productVersionOffset + 1));
        firmwareVersion = static_cast<quint16>(low | high << 8);
    }
    return true;
}

} // namespace pen
