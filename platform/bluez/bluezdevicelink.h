#pragma once

#include "platform/gatttypes.h"

#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>

namespace platform::bluez {

class BluezContext;

// The connection to one device, shared by all handles of that device (the device, its
// services and characteristics). A device that this link connected is disconnected when the
// last handle goes, so a pen is not left connected after a short conversation.
class BluezDeviceLink
{
public:
    BluezDeviceLink(std::shared_ptr<BluezContext> context, QString devicePath);
    ~BluezDeviceLink();
    BluezDeviceLink(const BluezDeviceLink &) = delete;
    BluezDeviceLink &operator=(const BluezDeviceLink &) = delete;

    const QString &path() const { return devicePath; }
    BluezContext &context() const { return *shared; }
    const std::shared_ptr<BluezContext> &sharedContext() const { return shared; }

    // Connects when not connected and waits until BlueZ has resolved the services of this
    // connection (GATT objects stay cached after a disconnect, so their presence proves
    // nothing). Bounded by the connect timeout as a whole.
    GattCommunicationStatus resolveServices();

private:
    struct DeviceState
    {
        bool connected = false;
        bool servicesResolved = false;
    };
    GattCommunicationStatus readState(DeviceState &state, int timeoutMs);

    const std::shared_ptr<BluezContext> shared;
    const QString devicePath;
    QMutex resolving; // one connection attempt at a time
    std::atomic<bool> connectedHere{false};
};

} // namespace platform::bluez
