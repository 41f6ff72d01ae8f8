#pragma once

#include "bootloadersettings.h"
#include "securedfucodes.h"

namespace virtualpen {

struct InitCommandFields;

// The bootloader's checks of a signed init command before it accepts any image data, in its
// order: firmware type, hash type, hardware version, SoftDevice requirement, firmware version
// (a release build never skips them for debug packets), the image size, and room for it.
class InitCommandCheck
{
public:
    static securedfu::Outcome check(const InitCommandFields &command, const BootloaderSettings &settings);

private:
    static bool softDeviceRequirementMet(const InitCommandFields &command, quint16 softDeviceId);
};

} // namespace virtualpen
