/*
 * Holds, under one mutex, the state that org.bluez's signals update: weak characteristic handles
 * per path, the paths with notifications on, the weak watcher list, pending Disconnects, and the
 * change and departure counters. Signal handlers copy their targets under the lock and call them
 * after releasing it. Threads blocked in waitForChange or waitWhileDisconnecting share one wait
 * condition, which device changes, finished Disconnects and serviceLost wake.
 */
#include "platform/bluez/bluezdispatcher.h"

#include "platform/bluez/bluezcharacteristic.h"
#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezvalues.h"
#include "platform/bluez/bluezwatcher.h"
#include "platform/platform.h"

#include <QMutexLocker>

#include <algorithm>

namespace platform::bluez {

void BluezDispatcher::trackCharacteristic(const QString &path, const std::weak_ptr<BluezCharacteristic> &handle)
{
    QMutexLocker lock(&mutex);
    // Each insert first prunes this path's expired handles, so dead entries stay only until the
    // same path is tracked again.
    QVector<std::weak_ptr<BluezCharacteristic>> &handles = characteristics[path];
    handles.erase(std::remove_if(handles.begin(), handles.end(),
                                 [](const std::weak_ptr<BluezCharacteristic> &weak) { return weak.expired(); }),
                  handles.end());
    handles.append(handle);
}

bool BluezDispatcher::isNotifying(const QString &path) const
{
    QMutexLocker lock(&mutex);
    return notifying.contains(path);
}

void BluezDispatcher::startNotifying(const QString &path)
{
    QMutexLocker lock(&mutex);
    // Each switch-on stores a fresh serial starting at 1, so stopNotifying can tell whether a
    // later startNotifying replaced the one it saw.
    notifying.insert(path, ++notifySwitches);
}

void BluezDispatcher::stopNotifying(const QString &path)
{
    quint64 switchedOn = 0;
    {
        QMutexLocker lock(&mutex);
        switchedOn = notifying.value(path);
    }
    // Zero means the path was not notifying, since serials start at 1, so there is nothing to turn
    // off.
    if (switchedOn == 0)
        return;
    // Behind the signals already received; a StartNotify in the meantime keeps it on.
    const std::weak_ptr<BluezDispatcher> weakSelf = weak_from_this();
    // The removal runs as a posted event after the signals already queued. With switchedOn 3, the
    // entry is removed only if it still reads 3; a restart in between that stored 4 stays on.
    const bool posted = postEvent([weakSelf, path, switchedOn] {
        if (const auto self = weakSelf.lock()) {
            QMutexLocker lock(&self->mutex);
            if (self->notifying.value(path) == switchedOn)
                self->notifying.remove(path);
        }
    });
    // If the event could not be posted, the entry is dropped at once instead of being left on.
    if (!posted)
        stopNotifyingNow(path);
}

void BluezDispatcher::stopNotifyingNow(const QString &path)
{
    QMutexLocker lock(&mutex);
    notifying.remove(path);
}

void BluezDispatcher::addWatcher(const std::weak_ptr<BluezWatcher> &watcher)
{
    QMutexLocker lock(&mutex);
    watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                  [](const std::weak_ptr<BluezWatcher> &weak) { return weak.expired(); }),
                   watchers.end());
    watchers.append(watcher);
}

void BluezDispatcher::removeWatcher(const BluezWatcher *watcher)
{
    QMutexLocker lock(&mutex);
    watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                  [watcher](const std::weak_ptr<BluezWatcher> &weak) {
                                      // Also drops expired entries, together with every entry that
                                      // points at this watcher.
                                      const auto live = weak.lock();
                                      return !live || live.get() == watcher;
                                  }),
                   watchers.end());
}

quint64 BluezDispatcher::changeCount() const
{
    QMutexLocker lock(&mutex);
    return changes;
}

void BluezDispatcher::waitForChange(quint64 seen, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&mutex);
    // Loops against spurious wakeups and returns as soon as the counter differs from seen. This
    // also covers a change made after the caller read seen but before this call took the lock.
    while (changes == seen && !deadline.hasExpired())
        changed.wait(&mutex, deadline);
}

quint64 BluezDispatcher::serviceGeneration() const
{
    QMutexLocker lock(&mutex);
    return departures;
}

void BluezDispatcher::beginDisconnect(const QString &devicePath, int boundMs)
{
    QMutexLocker lock(&mutex);
    // A second Disconnect on the same path replaces the bound of the first.
    disconnecting.insert(devicePath, QDeadlineTimer(boundMs));
}

void BluezDispatcher::endDisconnect(const QString &devicePath)
{
    QMutexLocker lock(&mutex);
    disconnecting.remove(devicePath);
    changed.wakeAll();
}

bool BluezDispatcher::waitWhileDisconnecting(const QString &devicePath, const QDeadlineTimer &deadline)
{
    QMutexLocker lock(&mutex);
    for (;;) {
        const auto found = disconnecting.constFind(devicePath);
        if (found == disconnecting.constEnd())
            return true;
        // A Disconnect whose answer never came counts as done once its own bound has passed.
        if (found->hasExpired()) {
            disconnecting.remove(devicePath);
            return true;
        }
        if (deadline.hasExpired())
            return false;
        // Sleeps until the earlier of the caller's deadline and the Disconnect's own bound, so the
        // next pass sees whichever expired.
        changed.wait(&mutex, std::min(deadline, *found));
    }
}

QVector<std::shared_ptr<BluezWatcher>> BluezDispatcher::liveWatchers()
{
    QVector<std::shared_ptr<BluezWatcher>> live;
    QMutexLocker lock(&mutex);
    // Turns the weak list into strong pointers under the lock, so the watchers can be called
    // afterwards without the mutex held and stay alive during the call.
    for (const std::weak_ptr<BluezWatcher> &weak : qAsConst(watchers)) {
        if (auto watcher = weak.lock())
            live.append(std::move(watcher));
    }
    return live;
}

void BluezDispatcher::deviceChanged()
{
    QMutexLocker lock(&mutex);
    ++changes;
    changed.wakeAll();
}

void BluezDispatcher::propertiesChanged(const QDBusMessage &signal)
{
    const std::optional<PropertiesChanged> change = propertiesChangedFrom(signal);
    if (!change)
        return;
    if (change->interface == Name::gattCharacteristic) {
        const std::optional<QByteArray> value = bytesProperty(change->changed, QStringLiteral("Value"));
        if (!value)
            return;
        QVector<std::weak_ptr<BluezCharacteristic>> targets;
        {
            QMutexLocker lock(&mutex);
            // BlueZ also announces the value a read brought in; only notifications count here.
            if (!notifying.contains(change->path))
                return;
            // The handles are copied under the lock and delivered after it, so deliver runs
            // without the dispatcher's mutex held.
            targets = characteristics.value(change->path);
        }
        for (const std::weak_ptr<BluezCharacteristic> &target : qAsConst(targets))
            BluezCharacteristic::deliver(target, *value);
    } else if (change->interface == Name::device) {
        // The counter moves before the watchers are told, waking callers that poll a device's
        // Connected and ServicesResolved state.
        deviceChanged();
        for (const std::shared_ptr<BluezWatcher> &watcher : liveWatchers())
            watcher->deviceChanged(change->path, change->changed);
    }
}

void BluezDispatcher::interfacesAdded(const QDBusMessage &signal)
{
    const std::optional<InterfacesAdded> added = interfacesAddedFrom(signal);
    if (!added || !added->interfaces.contains(Name::device))
        return;
    const QVariantMap device = added->interfaces.value(Name::device);
    for (const std::shared_ptr<BluezWatcher> &watcher : liveWatchers())
        watcher->deviceAdded(added->path, device);
}

void BluezDispatcher::interfacesRemoved(const QDBusMessage &signal)
{
    const std::optional<InterfacesRemoved> removed = interfacesRemovedFrom(signal);
    if (!removed || !removed->interfaces.contains(Name::device))
        return;
    // A removed device counts as a change too, so a waiter rereads its state instead of sleeping
    // out its timeout.
    deviceChanged();
    for (const std::shared_ptr<BluezWatcher> &watcher : liveWatchers())
        watcher->deviceRemoved(removed->path);
}

void BluezDispatcher::serviceLost()
{
    {
        QMutexLocker lock(&mutex);
        ++departures;
        ++changes;
        // bluetoothd's departure ends every notification and pending Disconnect, so both maps are
        // emptied; waitWhileDisconnecting then finds no entry and returns true.
        notifying.clear();
        disconnecting.clear();
        changed.wakeAll();
    }
    for (const std::shared_ptr<BluezWatcher> &watcher : liveWatchers())
        watcher->serviceLost();
}

} // namespace platform::bluez
