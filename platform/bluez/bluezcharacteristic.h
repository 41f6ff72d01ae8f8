#pragma once

#include "platform/gattcharacteristic.h"

#include <QString>
#include <QVariantMap>

class QDBusMessage;

namespace platform::bluez {

class BluezDeviceLink;

// A GattCharacteristic1 object. Writes and notifications are the transfer's hot path: no
// proxy object, no introspection, only method calls built from parts made once here.
class BluezCharacteristic : public GattCharacteristic
{
public:
    BluezCharacteristic(std::shared_ptr<BluezDeviceLink> link, QString path, QUuid uuid);

    QUuid uuid() const override { return characteristicUuid; }
    std::shared_ptr<GattReadResult> readValue() override;
    GattCommunicationStatus writeValue(const QByteArray &value, GattWriteOption option) override;
    // Notify/Indicate start BlueZ's notify session (the descriptor cannot be written over
    // D-Bus); None ends it.
    GattCommunicationStatus writeClientCharacteristicConfigurationDescriptor(
        GattClientCharacteristicConfigurationDescriptorValue value) override;

    // Weakly: the signal path must never end up owning (and destroying) a handle.
    static void deliver(const std::weak_ptr<BluezCharacteristic> &handle, const QByteArray &value)
    {
        reportValueChanged(handle, value);
    }

private:
    QDBusMessage methodCall(const QString &method) const;
    GattCommunicationStatus setNotifying(bool on);

    const std::shared_ptr<BluezDeviceLink> link;
    const QString objectPath;
    const QUuid characteristicUuid;
    // QDBusMessage::setArguments does not detach, so a shared prepared message could not be
    // filled safely from two threads; each call gets its own message from these parts.
    const QVariantMap requestOptions;
    const QVariantMap commandOptions;
    const QVariantList readArguments;
};

} // namespace platform::bluez
