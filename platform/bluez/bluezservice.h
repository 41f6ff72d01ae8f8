/*
 * Declares a GATT service handle on BlueZ that holds the device link, its object path and a UUID
 * fixed at construction; the path scopes getCharacteristics' search.
 */
#pragma once

#include "platform/gattdeviceservice.h"

#include <QString>

namespace platform::bluez {

class BluezDeviceLink;

class BluezService : public GattDeviceService
{
public:
    BluezService(std::shared_ptr<BluezDeviceLink> link, QString path, QUuid uuid);

    QUuid uuid() const override { return serviceUuid; }
    // The characteristics below this service's object, in object-path order.
    std::shared_ptr<GattCharacteristicsResult> getCharacteristics() override;

private:
    const std::shared_ptr<BluezDeviceLink> link;
    const QString servicePath;
    const QUuid serviceUuid;
};

} // namespace platform::bluez
