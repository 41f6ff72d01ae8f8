/*
 * Lists a service's characteristics from one snapshot of BlueZ's managed objects. The service path
 * must still carry the GATT service interface. Each object below it that has a characteristic
 * interface and a well-formed UUID becomes a handle that shares the device link and is registered
 * with the dispatcher for notifications.
 */
#include "platform/bluez/bluezservice.h"

#include "platform/bluez/bluezcharacteristic.h"
#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezcontext.h"
#include "platform/bluez/bluezdevicelink.h"
#include "platform/bluez/bluezdispatcher.h"
#include "platform/bluez/bluezvalues.h"
#include "platform/gattcharacteristicsresult.h"

namespace platform::bluez {

BluezService::BluezService(std::shared_ptr<BluezDeviceLink> deviceLink, QString path, QUuid uuid)
    : link(std::move(deviceLink)), servicePath(std::move(path)), serviceUuid(uuid)
{
}

std::shared_ptr<GattCharacteristicsResult> BluezService::getCharacteristics()
{
    auto result = std::make_shared<GattCharacteristicsResult>();
    // The result's status is passed to managedObjects, so a failed fetch returns with the status
    // it set and an empty list.
    const std::optional<ManagedObjects> objects = link->context().managedObjects(result->status);
    if (!objects)
        return result;
    if (!objects->value(servicePath).contains(Name::gattService)) {
        result->status = GattCommunicationStatus::Unreachable; // the device and its objects are gone
        return result;
    }
    for (auto object = objects->cbegin(); object != objects->cend(); ++object) {
        // isBelow accepts any depth below the service; the interface test keeps only
        // characteristic objects.
        if (!isBelow(object.key(), servicePath) || !object->contains(Name::gattCharacteristic))
            continue;
        const std::optional<QUuid> uuid = uuidProperty(object->value(Name::gattCharacteristic), QStringLiteral("UUID"));
        // A characteristic without a valid 36-character UUID is skipped, not reported as an error.
        if (!uuid)
            continue;
        auto characteristic = std::make_shared<BluezCharacteristic>(link, object.key(), *uuid);
        link->context().dispatcher().trackCharacteristic(object.key(), characteristic);
        result->characteristics.append(std::move(characteristic));
    }
    return result;
}

} // namespace platform::bluez
