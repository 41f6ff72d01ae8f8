#pragma once

#include <QtGlobal>

namespace virtualpen {

// What a bootloader knows about the device it runs on and the firmware it keeps. The defaults
// are an nRF52832 with the S132 SoftDevice: the application area runs from the SoftDevice's end
// (0x26000) to the bootloader (0x78000), less three pages kept for application data; a
// dual-bank update must fit the received image next to the running one, so it gets half of
// that area, whole pages.
struct BootloaderSettings
{
    static constexpr quint32 applicationAreaSize = 0x78000 - 0x26000 - 3 * 0x1000;
    static constexpr quint32 dualBankSize = applicationAreaSize / 2 / 0x1000 * 0x1000;

    quint32 applicationVersion = 0;   // of the running application; lower versions are refused
    quint32 hardwareVersion = 52;
    quint16 softDeviceId = 0x0101;    // the firmware ID of the SoftDevice in flash
    quint32 bankSize = dualBankSize;  // the largest image it can receive
};

} // namespace virtualpen
