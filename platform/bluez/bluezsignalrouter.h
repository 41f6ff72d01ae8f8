#pragma once

#include <QObject>

#include <memory>

class QDBusConnection;
class QDBusMessage;

namespace platform::bluez {

class BluezSignalSink;

// The receiver of org.bluez's signals. It lives in the platform's event thread, so QtDBus
// delivers each signal there, in order, and passes it on to the sink while the sink exists.
class BluezSignalRouter : public QObject
{
    Q_OBJECT

public:
    BluezSignalRouter(std::weak_ptr<BluezSignalSink> sink, const QDBusConnection &connection);

    // Subscribes to ObjectManager and Properties signals of org.bluez and to its leaving.
    bool subscribe(QDBusConnection connection);

public slots:
    void propertiesChanged(const QDBusMessage &signal);
    void interfacesAdded(const QDBusMessage &signal);
    void interfacesRemoved(const QDBusMessage &signal);
    void serviceUnregistered();

private:
    const std::weak_ptr<BluezSignalSink> sink;
};

} // namespace platform::bluez
