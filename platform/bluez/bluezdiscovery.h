#pragma once

#include "platform/gatttypes.h"

#include <QHash>
#include <QMutex>
#include <QString>

namespace platform::bluez {

class BluezContext;

// LE discovery on an adapter, shared by the watchers of this process. BlueZ keeps one
// discovery session per D-Bus client (a second StartDiscovery answers InProgress, a
// StopDiscovery without one answers Failed), so the watchers count their uses here and only
// the first starts and the last stops it. A session dies with the bluetoothd that held it.
class BluezDiscovery
{
public:
    explicit BluezDiscovery(BluezContext &context);

    GattCommunicationStatus acquire(const QString &adapterPath);
    void release(const QString &adapterPath);

private:
    void forgetSessionsOfDepartedService();

    BluezContext &context;
    QMutex mutex;
    QHash<QString, int> users;
    quint64 generation = 0;
};

} // namespace platform::bluez
