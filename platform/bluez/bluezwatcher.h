#pragma once

#include "platform/devicewatcher.h"

#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariantMap>

namespace platform::bluez {

class BluezContext;

// A watcher over the Device1 objects of the first powered adapter, with LE discovery running
// while it is started. The id of an endpoint is its object path. Like a real watcher it
// reports each endpoint once: Updated and Removed only for endpoints it has added.
class BluezWatcher : public DeviceWatcher
{
public:
    BluezWatcher(std::shared_ptr<BluezContext> context, QStringList additionalProperties);
    ~BluezWatcher() override;

    // From the dispatcher, on the platform's event thread.
    // `heardNow`: announced while discovery runs, not found among the objects at the start.
    void deviceAdded(const QString &path, const QVariantMap &device, bool heardNow = true);
    void deviceChanged(const QString &path, const QVariantMap &changed);
    void deviceRemoved(const QString &path);
    void serviceLost();

protected:
    bool onStart() override;
    void onStop() override;

private:
    void reportPresentDevices();
    // The adapter whose discovery this watcher holds, now released; empty when none.
    QString takeAdapter();

    const std::shared_ptr<BluezContext> context;
    QMutex mutex;
    QString adapterPath;
    QSet<QString> known;
};

} // namespace platform::bluez
