#include "virtualpen/inprocess/inprocesshub.h"

#include "virtualpen/inprocess/inprocesscharacteristic.h"
#include "virtualpen/inprocess/inprocesswatcher.h"
#include "virtualpen/virtualpen.h"

#include "platform/platform.h"

#include <QMutexLocker>

namespace virtualpen {

InProcessHub::InProcessHub(std::shared_ptr<VirtualPen> pen) : penDevice(std::move(pen)) {}

InProcessHub::~InProcessHub()
{
    // Waits for a listener call in progress, so none reaches a destroyed hub.
    penDevice->setListener(nullptr);
}

void InProcessHub::attach()
{
    penDevice->setListener(this);
}

void InProcessHub::track(const std::shared_ptr<InProcessCharacteristic> &characteristic)
{
    QMutexLocker lock(&mutex);
    characteristics.erase(std::remove_if(characteristics.begin(), characteristics.end(),
                                         [](const TrackedCharacteristic &tracked) { return tracked.handle.expired(); }),
                          characteristics.end());
    characteristics.append({characteristic, characteristic->address(), characteristic->uuid()});
}

bool InProcessHub::startWatching(const std::shared_ptr<InProcessWatcher> &watcher)
{
    QMutexLocker lock(&mutex);
    watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                  [](const std::weak_ptr<InProcessWatcher> &weak) { return weak.expired(); }),
                   watchers.end());
    // The first look at the pen is taken on the event thread, queued ahead of every pen change
    // that reaches this watcher: a change it does not see yet comes after it, in order. Taken
    // on the caller's thread instead, it could record an endpoint whose removal had already
    // been handled there, and report it present for good.
    const std::weak_ptr<InProcessWatcher> weak = watcher;
    const bool queued = platform::postEvent([weak] {
        if (const auto alive = weak.lock())
            alive->enumerate();
    });
    if (queued)
        watchers.append(watcher);
    return queued;
}

void InProcessHub::stopWatching(const InProcessWatcher *watcher)
{
    QMutexLocker lock(&mutex);
    watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                  [watcher](const std::weak_ptr<InProcessWatcher> &weak) {
                                      return weak.expired() || weak.lock().get() == watcher;
                                  }),
                   watchers.end());
}

void InProcessHub::forEachWatcher(const std::function<void(InProcessWatcher &)> &report)
{
    QMutexLocker lock(&mutex);
    for (const std::weak_ptr<InProcessWatcher> &weak : watchers) {
        platform::postEvent([weak, report] {
            if (const auto watcher = weak.lock())
                report(*watcher);
        });
    }
}

void InProcessHub::endpointAdded(const PenEndpoint &endpoint)
{
    forEachWatcher([endpoint](InProcessWatcher &watcher) { watcher.endpointAdded(endpoint); });
}

void InProcessHub::endpointUpdated(const PenEndpoint &endpoint)
{
    forEachWatcher([endpoint](InProcessWatcher &watcher) { watcher.endpointUpdated(endpoint); });
}

void InProcessHub::endpointRemoved(const QString &id)
{
    forEachWatcher([id](InProcessWatcher &watcher) { watcher.endpointRemoved(id); });
}

void InProcessHub::notification(quint64 address, const QUuid &characteristic, const QByteArray &value)
{
    QMutexLocker lock(&mutex);
    for (const TrackedCharacteristic &tracked : characteristics) {
        if (tracked.address == address && tracked.uuid == characteristic)
            InProcessCharacteristic::deliver(tracked.handle, value);
    }
}

} // namespace virtualpen
