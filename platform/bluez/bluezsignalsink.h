#pragma once

class QDBusMessage;

namespace platform::bluez {

// Receives what org.bluez announces, on the platform's event thread, in arrival order.
class BluezSignalSink
{
public:
    virtual ~BluezSignalSink() = default;

    virtual void propertiesChanged(const QDBusMessage &signal) = 0;
    virtual void interfacesAdded(const QDBusMessage &signal) = 0;
    virtual void interfacesRemoved(const QDBusMessage &signal) = 0;
    // bluetoothd left the bus: every session it held for us is gone.
    virtual void serviceLost() = 0;
};

} // namespace platform::bluez
