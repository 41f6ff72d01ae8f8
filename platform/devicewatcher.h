#pragma once

#include "platform/deviceinformation.h"
#include "platform/deviceinformationupdate.h"
#include "platform/eventregistry.h"
#include "platform/gatttypes.h"

#include <QMutex>
#include <QStringList>

#include <functional>
#include <memory>

namespace platform {

// Reports endpoints as they appear (Added), change (Updated) and go (Removed). Handlers run on
// the platform's event thread in the order of the reports. A backend derives from this class,
// implements onStart/onStop and calls the report functions from any thread.
class DeviceWatcher : public std::enable_shared_from_this<DeviceWatcher>
{
public:
    using AddedHandler = std::function<void(DeviceWatcher &, const DeviceInformation &)>;
    using UpdateHandler = std::function<void(DeviceWatcher &, const DeviceInformationUpdate &)>;
    using NotifyHandler = std::function<void(DeviceWatcher &)>;

    virtual ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher &) = delete;
    DeviceWatcher &operator=(const DeviceWatcher &) = delete;

    EventToken addAdded(AddedHandler handler);
    EventToken addUpdated(UpdateHandler handler);
    EventToken addRemoved(UpdateHandler handler);
    EventToken addEnumerationCompleted(NotifyHandler handler);
    EventToken addStopped(NotifyHandler handler);
    void removeAdded(EventToken token);
    void removeUpdated(EventToken token);
    void removeRemoved(EventToken token);
    void removeEnumerationCompleted(EventToken token);
    void removeStopped(EventToken token);

    // False when the watcher is not in Created, Stopped or Aborted, or the backend refused.
    bool start();
    DeviceWatcherStatus status() const;
    // False unless the watcher is Started or EnumerationCompleted.
    bool stop();

    QStringList additionalProperties() const { return requestedProperties; }

protected:
    explicit DeviceWatcher(QStringList additionalProperties);

    virtual bool onStart() = 0;
    virtual void onStop() = 0;

    // Reports are ignored unless the watcher is running, and nothing reported follows its
    // Stopped event. Properties not asked for are dropped.
    void reportAdded(DeviceInformation information);
    void reportUpdated(DeviceInformationUpdate update);
    void reportRemoved(DeviceInformationUpdate update);
    void reportEnumerationCompleted();
    // The backend lost its source (the Bluetooth service went away): a running watcher aborts.
    void reportAborted();

private:
    bool isRunningLocked() const;
    QVariantMap requestedOnly(const QVariantMap &properties) const;
    void deliver(std::function<void(DeviceWatcher &)> event);

    const QStringList requestedProperties;
    mutable QMutex mutex;
    DeviceWatcherStatus currentStatus = DeviceWatcherStatus::Created;

    EventRegistry<DeviceWatcher &, const DeviceInformation &> added;
    EventRegistry<DeviceWatcher &, const DeviceInformationUpdate &> updated;
    EventRegistry<DeviceWatcher &, const DeviceInformationUpdate &> removed;
    EventRegistry<DeviceWatcher &> enumerationCompleted;
    EventRegistry<DeviceWatcher &> stopped;
};

} // namespace platform
