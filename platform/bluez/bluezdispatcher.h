#pragma once

#include "platform/bluez/bluezsignalsink.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>
#include <QWaitCondition>

#include <memory>

namespace platform::bluez {

class BluezCharacteristic;
class BluezWatcher;

// Hands org.bluez's signals to whom they concern: notifications to the characteristic handles
// of that object path, device changes to the running watchers, and wakes calls that wait for
// a device to change. It also remembers the devices with a Disconnect on the way.
class BluezDispatcher : public BluezSignalSink, public std::enable_shared_from_this<BluezDispatcher>
{
public:
    void trackCharacteristic(const QString &path, const std::weak_ptr<BluezCharacteristic> &handle);
    // Value changes of `path` count as notifications only while notifying is on. It goes on
    // before StartNotify is sent, so no notification that follows its answer is lost; it goes
    // off in line with the signals once StopNotify has been answered, so the notifications
    // that came before that answer are still delivered.
    bool isNotifying(const QString &path) const;
    void startNotifying(const QString &path);
    void stopNotifying(const QString &path);
    void stopNotifyingNow(const QString &path);

    void addWatcher(const std::weak_ptr<BluezWatcher> &watcher);
    void removeWatcher(const BluezWatcher *watcher);

    // A counter of device property changes and of bluetoothd's departures.
    quint64 changeCount() const;
    // Returns once the counter has moved past `seen`, or after timeoutMs.
    void waitForChange(quint64 seen, int timeoutMs);
    // Counts bluetoothd's departures: a discovery session from an earlier count is gone.
    quint64 serviceGeneration() const;

    void beginDisconnect(const QString &devicePath, int boundMs);
    void endDisconnect(const QString &devicePath);
    // False when the deadline passed first.
    bool waitWhileDisconnecting(const QString &devicePath, const QDeadlineTimer &deadline);

    void propertiesChanged(const QDBusMessage &signal) override;
    void interfacesAdded(const QDBusMessage &signal) override;
    void interfacesRemoved(const QDBusMessage &signal) override;
    void serviceLost() override;

private:
    QVector<std::shared_ptr<BluezWatcher>> liveWatchers();
    void deviceChanged();

    mutable QMutex mutex;
    QWaitCondition changed;
    quint64 changes = 0;
    quint64 departures = 0;
    QHash<QString, QVector<std::weak_ptr<BluezCharacteristic>>> characteristics;
    QHash<QString, quint64> notifying; // path -> when it was switched on
    quint64 notifySwitches = 0;
    QVector<std::weak_ptr<BluezWatcher>> watchers;
    QHash<QString, QDeadlineTimer> disconnecting;
};

} // namespace platform::bluez
