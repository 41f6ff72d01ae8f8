#pragma once

#include "bootloader/bootloadersettings.h"
#include "faultplan.h"

#include <QtGlobal>

#include <memory>

namespace virtualpen {

class InitPacketValidator;

// How long the radio takes. All zero is a link without delays, the default for tests.
struct LinkModel
{
    int connectionIntervalMs = 0; // writes are taken at connection events, multiples of this
    // The same in microseconds, for intervals that are no whole number of milliseconds (the
    // shortest a central grants is 7.5 ms); when set it takes the place of the one above.
    int connectionIntervalUs = 0;
    int packetsPerEvent = 6;      // writes the pen takes in one connection event
    int answerLatencyMs = 0;      // from taking a control point write to its notification
    int writeResponseLatencyMs = 0; // from taking a write request to its completion
    // The ATT MTU the link ends up with after the exchange: 23 when none took place, at most
    // 247, the largest the bootloader accepts. Writes and notifications carry MTU - 3 bytes.
    int attMtu = 23;

    qint64 intervalUs() const
    {
        return connectionIntervalUs > 0 ? connectionIntervalUs : qint64(connectionIntervalMs) * 1000;
    }
};

struct PenConfig
{
    quint64 applicationAddress = 0xC0FFEE000010; // the bootloader answers at this + 1
    quint16 firmwareVersion = 80;
    LinkModel link;
    FaultPlan faults;
    std::shared_ptr<const InitPacketValidator> validator; // null: the package's own validator
    int restartDelayMs = 0;
    int rssiDelayMs = 0; // until the bootloader's advertisement carries a signal strength
    // From a dropped link until the bootloader advertises again: both sides learn that a link
    // is gone only when its supervision timeout runs out. Meanwhile the pen is unreachable.
    int readvertiseDelayMs = 500;

    // The bootloader's own view of the device, checked against every init packet.
    quint32 hardwareVersion = 52;
    quint16 softDeviceId = 0x0101; // one of those the shipped package accepts
    quint32 bankSize = BootloaderSettings::dualBankSize;
    // Without a Create of the command object or an executed data object for this long, the
    // bootloader resets and the application it kept starts again.
    int inactivityTimeoutMs = 120000;
};

} // namespace virtualpen
