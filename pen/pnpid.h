#pragma once

#include <QtGlobal>

namespace platform {
class GattCharacteristic;
}

namespace pen {

// Reads a PnP ID characteristic. True when the read succeeded, whatever its length; only a
// value of exactly 7 bytes gives its Product Version (bytes 5 and 6, little-endian) to
// `firmwareVersion`, which keeps its value otherwise.
bool readPnpVersion(platform::GattCharacteristic &characteristic, quint16 &firmwareVersion);

} // namespace pen
