#pragma once

namespace platform {
class GattCharacteristic;
}

namespace pen {

// Orders the pen's application into its bootloader: one byte 0x00 written without response.
// True when the platform reports the write done; whether the pen restarts shows only later,
// when the bootloader advertises.
bool writeBootloaderCommand(platform::GattCharacteristic &characteristic);

} // namespace pen
