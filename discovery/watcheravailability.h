#pragma once

#include <atomic>

namespace platform {
class DeviceWatcher;
}

namespace discovery {

// Tells a watcher that never reached the Bluetooth service (no adapter, no daemon) from one
// that lost it later. Only the first leaves the user with an empty table and no clue why, so
// only the first is worth a message. Safe to use from the watcher's event thread.
class WatcherAvailability
{
public:
    // Called for every report other than Stopped.
    void noteReport() { reported = true; }

    // After start() refused: true the first time, so the message is given once.
    bool takeNoticeOfRefusedStart() { return !noticed.exchange(true); }

    // From the Stopped handler: true the first time a watcher is seen aborted before its
    // first report. A watcher stopped on request, or one that reported, says nothing.
    bool takeNoticeOfEarlyAbort(const platform::DeviceWatcher &watcher);

private:
    std::atomic<bool> reported{false};
    std::atomic<bool> noticed{false};
};

} // namespace discovery
