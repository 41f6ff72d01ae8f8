#pragma once

#include "platform/backend.h"
#include "platform/bluez/bluezconstants.h"

namespace platform::bluez {

class BluezContext;

// The platform backend over bluetoothd's D-Bus API (BlueZ 5.66): devices of the first
// powered adapter, their GATT objects, LE discovery. Nothing talks to the bus before the
// first call, and without a bus or bluetoothd every call fails quickly and cleanly.
class BluezBackend : public Backend
{
public:
    // An empty address means the system bus.
    explicit BluezBackend(const QString &busAddress = QString(), const BluezTimeouts &timeouts = BluezTimeouts());
    ~BluezBackend() override;

    QString name() const override;
    // The Device1 whose Address is `address` under the first powered adapter; null when
    // BlueZ knows none there or cannot be asked.
    std::shared_ptr<BluetoothLEDevice> deviceFromAddress(quint64 address) override;
    std::shared_ptr<DeviceWatcher> createWatcher(const QString &selector, const QStringList &additionalProperties,
                                                 DeviceInformationKind kind) override;

private:
    const std::shared_ptr<BluezContext> context;
};

} // namespace platform::bluez
