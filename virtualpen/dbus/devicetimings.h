#pragma once

#include <QtGlobal>

namespace virtualpen {

struct LinkModel;

// How long the stack takes around a link, from the pen's link model, and bluetoothd's own
// fixed times.
struct DeviceTimings
{
    int connectMs = 0;          // from Connect to the link, when the pen advertises
    int discoveryMs = 0;        // first service discovery on a link
    int cachedDiscoveryMs = 0;  // services known from an earlier link
    int disconnectMs = 2000;    // bluetoothd's disconnect timer
    int connectTimeoutMs = 20000; // the controller gives up on a device that does not advertise
    int temporaryTimeoutMs = 30000; // an unpaired device unseen this long is forgotten
    quint16 mtu = 23;

    static DeviceTimings forLink(const LinkModel &link, int temporaryTimeoutSeconds);
};

} // namespace virtualpen
