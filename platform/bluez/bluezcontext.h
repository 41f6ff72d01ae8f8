#pragma once

#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezvalues.h"
#include "platform/gatttypes.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

class QDBusMessage;

namespace platform::bluez {

class BluezConnection;
class BluezDeviceLink;
class BluezDiscovery;
class BluezDispatcher;

// What every handle of the backend shares: the connection, the signal dispatcher, the
// discovery sessions and the one link per device. Handles keep it alive, so they go on
// working (or failing cleanly) after the backend that made them has been replaced.
class BluezContext : public std::enable_shared_from_this<BluezContext>
{
public:
    BluezContext(const QString &busAddress, const BluezTimeouts &timeouts);
    ~BluezContext();
    BluezContext(const BluezContext &) = delete;
    BluezContext &operator=(const BluezContext &) = delete;

    const BluezTimeouts &timeouts() const { return bounds; }
    BluezConnection &connection() const { return *bus; }
    BluezDispatcher &dispatcher() const { return *signalDispatcher; }
    std::shared_ptr<BluezDispatcher> sharedDispatcher() const { return signalDispatcher; }
    BluezDiscovery &discovery() const { return *discoverySessions; }

    // A method call to org.bluez, answered within timeoutMs or failed.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments, int timeoutMs);
    // Every object of org.bluez; nullopt with the reason in `status`.
    std::optional<ManagedObjects> managedObjects(GattCommunicationStatus &status);

    // The link of the device at `path`, shared by every handle of that device.
    std::shared_ptr<BluezDeviceLink> linkFor(const QString &devicePath);

private:
    const BluezTimeouts bounds;
    const std::shared_ptr<BluezDispatcher> signalDispatcher;
    const std::unique_ptr<BluezConnection> bus;
    const std::unique_ptr<BluezDiscovery> discoverySessions;
    QMutex linksMutex;
    QHash<QString, std::weak_ptr<BluezDeviceLink>> links;
};

} // namespace platform::bluez
