#pragma once

#include "virtualpen/virtualpenlistener.h"

#include <QMutex>
#include <QUuid>
#include <QVector>

#include <memory>

namespace platform {
class GattCharacteristic;
} // namespace platform

namespace virtualpen {

class InProcessCharacteristic;
class InProcessWatcher;
class VirtualPen;

// Connects one virtual pen to the platform handles made for it: routes the pen's
// notifications to every live characteristic handle of that attribute and its endpoint
// changes to every running watcher. The handles share the hub, so they keep working after the
// backend that made them has been replaced.
//
// The pen calls the hub on its own thread, which must never hold the last reference to a
// handle (the handle would be destroyed there, taking the hub and the pen with it while the
// pen is still calling). So the hub keeps handles weakly and passes them on weakly: what
// reaches a handle runs on the platform's event thread.
class InProcessHub : public VirtualPenListener
{
public:
    explicit InProcessHub(std::shared_ptr<VirtualPen> pen);
    ~InProcessHub() override;

    // Attaches the hub to the pen; separate from construction so the hub is shared first.
    void attach();

    VirtualPen &pen() const { return *penDevice; }

    void track(const std::shared_ptr<InProcessCharacteristic> &characteristic);
    // Has the watcher report the pen's present endpoints and then follow the pen's changes, all
    // on the event thread. False when no event can be delivered.
    bool startWatching(const std::shared_ptr<InProcessWatcher> &watcher);
    void stopWatching(const InProcessWatcher *watcher);

    void endpointAdded(const PenEndpoint &endpoint) override;
    void endpointUpdated(const PenEndpoint &endpoint) override;
    void endpointRemoved(const QString &id) override;
    void notification(quint64 address, const QUuid &characteristic, const QByteArray &value) override;

private:
    struct TrackedCharacteristic
    {
        // As the platform's type: converting a weak pointer to its base locks it for a moment,
        // which on the pen's thread could make that thread the last owner.
        std::weak_ptr<platform::GattCharacteristic> handle;
        quint64 address;
        QUuid uuid;
    };

    void forEachWatcher(const std::function<void(InProcessWatcher &)> &report);

    const std::shared_ptr<VirtualPen> penDevice;
    QMutex mutex; // guards the two lists
    QVector<TrackedCharacteristic> characteristics;
    QVector<std::weak_ptr<InProcessWatcher>> watchers;
};

} // namespace virtualpen
