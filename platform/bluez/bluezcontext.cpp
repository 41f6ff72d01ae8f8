#include "platform/bluez/bluezcontext.h"

#include "platform/bluez/bluezconnection.h"
#include "platform/bluez/bluezdevicelink.h"
#include "platform/bluez/bluezdiscovery.h"
#include "platform/bluez/bluezdispatcher.h"
#include "platform/bluez/bluezerrors.h"

#include <QDBusMessage>
#include <QMutexLocker>

namespace platform::bluez {

BluezContext::BluezContext(const QString &busAddress, const BluezTimeouts &timeouts)
    : bounds(timeouts),
      signalDispatcher(std::make_shared<BluezDispatcher>()),
      bus(std::make_unique<BluezConnection>(busAddress, signalDispatcher)),
      discoverySessions(std::make_unique<BluezDiscovery>(*this))
{
}

BluezContext::~BluezContext() = default;

QDBusMessage BluezContext::call(const QString &path, const QString &interface, const QString &method,
                                const QVariantList &arguments, int timeoutMs)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Name::service, path, interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    return bus->call(message, timeoutMs);
}

std::optional<ManagedObjects> BluezContext::managedObjects(GattCommunicationStatus &status)
{
    if (!bus->ensureConnected()) {
        status = GattCommunicationStatus::Unreachable;
        return std::nullopt;
    }
    const QDBusMessage reply =
        call(QStringLiteral("/"), Name::objectManager, QStringLiteral("GetManagedObjects"), {}, bounds.callMs);
    status = statusOfReply(reply);
    if (status != GattCommunicationStatus::Success)
        return std::nullopt;
    std::optional<ManagedObjects> objects = managedObjectsFromReply(reply);
    if (!objects)
        status = GattCommunicationStatus::ProtocolError;
    return objects;
}

std::shared_ptr<BluezDeviceLink> BluezContext::linkFor(const QString &devicePath)
{
    QMutexLocker lock(&linksMutex);
    std::shared_ptr<BluezDeviceLink> link = links.value(devicePath).lock();
    if (!link) {
        for (auto it = links.begin(); it != links.end();)
            it = it->expired() ? links.erase(it) : std::next(it);
        link = std::make_shared<BluezDeviceLink>(shared_from_this(), devicePath);
        links.insert(devicePath, link);
    }
    return link;
}

} // namespace platform::bluez
