#include "platform/bluez/bluezdevice.h"

#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezcontext.h"
#include "platform/bluez/bluezdevicelink.h"
#include "platform/bluez/bluezservice.h"
#include "platform/bluez/bluezvalues.h"
#include "platform/gattdeviceservicesresult.h"

namespace platform::bluez {

BluezDevice::BluezDevice(std::shared_ptr<BluezDeviceLink> deviceLink, quint64 deviceAddress, QString name)
    : link(std::move(deviceLink)), address(deviceAddress), deviceName(std::move(name))
{
}

std::shared_ptr<GattDeviceServicesResult> BluezDevice::getGattServices()
{
    auto result = std::make_shared<GattDeviceServicesResult>();
    result->status = link->resolveServices();
    if (result->status != GattCommunicationStatus::Success)
        return result;
    const std::optional<ManagedObjects> objects = link->context().managedObjects(result->status);
    if (!objects)
        return result;
    for (auto object = objects->cbegin(); object != objects->cend(); ++object) {
        if (!isBelow(object.key(), link->path()) || !object->contains(Name::gattService))
            continue;
        const QVariantMap service = object->value(Name::gattService);
        const std::optional<QUuid> uuid = uuidProperty(service, QStringLiteral("UUID"));
        // A service without a readable UUID could never be matched; included ones are not ours.
        if (!uuid || !boolProperty(service, QStringLiteral("Primary")).value_or(true))
            continue;
        result->services.append(std::make_shared<BluezService>(link, object.key(), *uuid));
    }
    return result;
}

} // namespace platform::bluez
