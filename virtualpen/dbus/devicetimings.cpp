#include "virtualpen/dbus/devicetimings.h"

#include "virtualpen/penconfig.h"

namespace virtualpen {

DeviceTimings DeviceTimings::forLink(const LinkModel &link, int temporaryTimeoutSeconds)
{
    DeviceTimings timings;
    // A connection takes the advertiser's next event and the first connection event; a full
    // discovery of the pen's few attributes takes about eight request round trips.
    timings.connectMs = 2 * link.connectionIntervalMs;
    timings.discoveryMs = 8 * 2 * link.connectionIntervalMs;
    timings.cachedDiscoveryMs = 2 * link.connectionIntervalMs;
    timings.mtu = quint16(link.attMtu);
    timings.temporaryTimeoutMs = temporaryTimeoutSeconds * 1000;
    return timings;
}

} // namespace virtualpen
