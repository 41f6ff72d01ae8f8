#include "discovery/watcheravailability.h"

#include "platform/devicewatcher.h"

namespace discovery {

bool WatcherAvailability::takeNoticeOfEarlyAbort(const platform::DeviceWatcher &watcher)
{
    if (reported || watcher.status() != platform::DeviceWatcherStatus::Aborted)
        return false;
    return !noticed.exchange(true);
}

} // namespace discovery
