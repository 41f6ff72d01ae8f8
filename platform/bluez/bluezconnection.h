#pragma once

#include <QDBusConnection>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QDBusMessage;
class QDBusPendingCall;

namespace platform::bluez {

class BluezSignalRouter;
class BluezSignalSink;

// The backend's own connection to the bus where bluetoothd lives, opened on first use (the
// platform layer is initialised before the application object, which QtDBus needs) and
// again after it was lost. Every call carries its bound; without a bus a call fails at once
// with a local Disconnected error.
class BluezConnection
{
public:
    // An empty address means the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
    BluezConnection(QString busAddress, std::weak_ptr<BluezSignalSink> sink);
    ~BluezConnection();
    BluezConnection(const BluezConnection &) = delete;
    BluezConnection &operator=(const BluezConnection &) = delete;

    // True when connected with signals flowing to the platform's event thread.
    bool ensureConnected();

    // The reply or error, received within timeoutMs, or a NoReply/Disconnected error.
    QDBusMessage call(const QDBusMessage &message, int timeoutMs);
    // Sends without waiting; `finished` runs on the event thread once the answer (or the
    // timeout) is in, or at once when the message could not be sent.
    void callInBackground(const QDBusMessage &message, int timeoutMs, std::function<void()> finished);

private:
    QDBusConnection current();
    void closeLocked();

    const QString address;
    const std::weak_ptr<BluezSignalSink> sink;
    QMutex mutex;
    QDBusConnection connection;
    QPointer<BluezSignalRouter> router;
};

} // namespace platform::bluez
