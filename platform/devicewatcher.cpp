#include "platform/devicewatcher.h"

#include "platform/platform.h"

#include <QMutexLocker>

namespace platform {

DeviceWatcher::DeviceWatcher(QStringList additionalProperties)
    : requestedProperties(std::move(additionalProperties))
{
}

DeviceWatcher::~DeviceWatcher() = default;

EventToken DeviceWatcher::addAdded(AddedHandler handler) { return added.add(std::move(handler)); }
EventToken DeviceWatcher::addUpdated(UpdateHandler handler) { return updated.add(std::move(handler)); }
EventToken DeviceWatcher::addRemoved(UpdateHandler handler) { return removed.add(std::move(handler)); }
EventToken DeviceWatcher::addEnumerationCompleted(NotifyHandler handler)
{
    return enumerationCompleted.add(std::move(handler));
}
EventToken DeviceWatcher::addStopped(NotifyHandler handler) { return stopped.add(std::move(handler)); }
void DeviceWatcher::removeAdded(EventToken token) { added.remove(token); }
void DeviceWatcher::removeUpdated(EventToken token) { updated.remove(token); }
void DeviceWatcher::removeRemoved(EventToken token) { removed.remove(token); }
void DeviceWatcher::removeEnumerationCompleted(EventToken token) { enumerationCompleted.remove(token); }
void DeviceWatcher::removeStopped(EventToken token) { stopped.remove(token); }

bool DeviceWatcher::start()
{
    {
        QMutexLocker lock(&mutex);
        if (currentStatus != DeviceWatcherStatus::Created && currentStatus != DeviceWatcherStatus::Stopped
            && currentStatus != DeviceWatcherStatus::Aborted)
            return false;
        currentStatus = DeviceWatcherStatus::Started;
    }
    if (onStart())
        return true;
    reportAborted();
    return false;
}

DeviceWatcherStatus DeviceWatcher::status() const
{
    QMutexLocker lock(&mutex);
    return currentStatus;
}

bool DeviceWatcher::stop()
{
    {
        QMutexLocker lock(&mutex);
        if (currentStatus != DeviceWatcherStatus::Started
            && currentStatus != DeviceWatcherStatus::EnumerationCompleted)
            return false;
        currentStatus = DeviceWatcherStatus::Stopping;
    }
    onStop();
    QMutexLocker lock(&mutex);
    currentStatus = DeviceWatcherStatus::Stopped;
    deliver([](DeviceWatcher &self) { self.stopped.invoke(self); });
    return true;
}

bool DeviceWatcher::isRunningLocked() const
{
    return currentStatus == DeviceWatcherStatus::Started
        || currentStatus == DeviceWatcherStatus::EnumerationCompleted;
}

QVariantMap DeviceWatcher::requestedOnly(const QVariantMap &properties) const
{
    QVariantMap kept;
    for (const QString &key : requestedProperties) {
        const auto found = properties.constFind(key);
        if (found != properties.constEnd())
            kept.insert(key, found.value());
    }
    return kept;
}

void DeviceWatcher::deliver(std::function<void(DeviceWatcher &)> event)
{
    // Called with the mutex held, so that whatever found the watcher running is queued before
    // the Stopped that ends it. A watcher released before its events are delivered takes them
    // with it.
    std::weak_ptr<DeviceWatcher> weakSelf = weak_from_this();
    postEvent([weakSelf, event = std::move(event)] {
        if (auto self = weakSelf.lock())
            event(*self);
    });
}

void DeviceWatcher::reportAdded(DeviceInformation information)
{
    information.properties = requestedOnly(information.properties);
    QMutexLocker lock(&mutex);
    if (!isRunningLocked())
        return;
    deliver([information](DeviceWatcher &self) { self.added.invoke(self, information); });
}

void DeviceWatcher::reportUpdated(DeviceInformationUpdate update)
{
    update.properties = requestedOnly(update.properties);
    QMutexLocker lock(&mutex);
    if (!isRunningLocked())
        return;
    deliver([update](DeviceWatcher &self) { self.updated.invoke(self, update); });
}

void DeviceWatcher::reportRemoved(DeviceInformationUpdate update)
{
    update.properties = requestedOnly(update.properties);
    QMutexLocker lock(&mutex);
    if (!isRunningLocked())
        return;
    deliver([update](DeviceWatcher &self) { self.removed.invoke(self, update); });
}

void DeviceWatcher::reportEnumerationCompleted()
{
    QMutexLocker lock(&mutex);
    if (currentStatus != DeviceWatcherStatus::Started)
        return;
    currentStatus = DeviceWatcherStatus::EnumerationCompleted;
    deliver([](DeviceWatcher &self) { self.enumerationCompleted.invoke(self); });
}

void DeviceWatcher::reportAborted()
{
    QMutexLocker lock(&mutex);
    // A watcher already stopping ends with the Stopped of its stop(), and only that one.
    if (!isRunningLocked())
        return;
    currentStatus = DeviceWatcherStatus::Aborted;
    deliver([](DeviceWatcher &self) { self.stopped.invoke(self); });
}

} // namespace platform
