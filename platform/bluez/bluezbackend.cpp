#include "platform/bluez/bluezbackend.h"

#include "platform/bluez/bluezcontext.h"
#include "platform/bluez/bluezdevice.h"
#include "platform/bluez/bluezvalues.h"
#include "platform/bluez/bluezwatcher.h"

namespace platform::bluez {

BluezBackend::BluezBackend(const QString &busAddress, const BluezTimeouts &timeouts)
    : context(std::make_shared<BluezContext>(busAddress, timeouts))
{
}

BluezBackend::~BluezBackend() = default;

QString BluezBackend::name() const
{
    return QStringLiteral("bluez");
}

std::shared_ptr<BluetoothLEDevice> BluezBackend::deviceFromAddress(quint64 address)
{
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    const std::optional<ManagedObjects> objects = context->managedObjects(status);
    if (!objects)
        return nullptr;
    const QString adapter = firstPoweredAdapter(*objects);
    if (adapter.isEmpty())
        return nullptr;
    for (auto object = objects->cbegin(); object != objects->cend(); ++object) {
        if (!isBelow(object.key(), adapter) || !object->contains(Name::device))
            continue;
        const QVariantMap device = object->value(Name::device);
        const std::optional<QString> text = stringProperty(device, QStringLiteral("Address"));
        if (!text || addressFromText(*text) != address)
            continue;
        return std::make_shared<BluezDevice>(context->linkFor(object.key()), address,
                                             stringProperty(device, QStringLiteral("Name")).value_or(QString()));
    }
    return nullptr;
}

std::shared_ptr<DeviceWatcher> BluezBackend::createWatcher(const QString &, const QStringList &additionalProperties,
                                                           DeviceInformationKind)
{
    return std::make_shared<BluezWatcher>(context, additionalProperties);
}

} // namespace platform::bluez
