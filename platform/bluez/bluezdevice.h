/*
 * Declares a BlueZ-backed LE device handle: its address and name are fixed at construction and
 * returned as stored, and it does its bus work through a shared BluezDeviceLink.
 */
#pragma once

#include "platform/bluetoothledevice.h"

namespace platform::bluez {

class BluezDeviceLink;

class BluezDevice : public BluetoothLEDevice
{
public:
    BluezDevice(std::shared_ptr<BluezDeviceLink> link, quint64 address, QString name);

    quint64 bluetoothAddress() const override { return address; }
    QString name() const override { return deviceName; }
    // Connects if needed; the primary services in object-path order.
    std::shared_ptr<GattDeviceServicesResult> getGattServices() override;

private:
    const std::shared_ptr<BluezDeviceLink> link;
    const quint64 address;
    const QString deviceName;
};

} // namespace platform::bluez
