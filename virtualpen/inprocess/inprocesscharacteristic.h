#pragma once

#include "platform/gattcharacteristic.h"

namespace virtualpen {

class InProcessHub;

class InProcessCharacteristic : public platform::GattCharacteristic
{
public:
    InProcessCharacteristic(std::shared_ptr<InProcessHub> hub, quint64 address, QUuid uuid);

    QUuid uuid() const override { return characteristicUuid; }
    std::shared_ptr<platform::GattReadResult> readValue() override;
    platform::GattCommunicationStatus writeValue(const QByteArray &value, platform::GattWriteOption option) override;
    platform::GattCommunicationStatus writeClientCharacteristicConfigurationDescriptor(
        platform::GattClientCharacteristicConfigurationDescriptorValue value) override;

    quint64 address() const { return deviceAddress; }

    // Weakly, and as the base type already: the pen's thread must never own a handle, not even
    // for a moment, or it could end up destroying one.
    static void deliver(const std::weak_ptr<platform::GattCharacteristic> &handle, const QByteArray &value)
    {
        reportValueChanged(handle, value);
    }

private:
    const std::shared_ptr<InProcessHub> hub;
    const quint64 deviceAddress;
    const QUuid characteristicUuid;
};

} // namespace virtualpen
