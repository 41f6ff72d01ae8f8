/*
 * Receives org.bluez's D-Bus signals on a QObject and forwards each one to a weakly held sink,
 * dropping it once the sink is gone. The constructor watches for org.bluez losing its bus name,
 * which is reported as serviceLost. subscribe then registers the three signal slots and returns
 * false if any registration fails.
 */
#include "platform/bluez/bluezsignalrouter.h"

#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezsignalsink.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>

namespace platform::bluez {

BluezSignalRouter::BluezSignalRouter(std::weak_ptr<BluezSignalSink> signalSink, const QDBusConnection &connection)
    : sink(std::move(signalSink))
{
    // A child, so it moves to the event thread with the router.
    auto *watcher = new QDBusServiceWatcher(Name::service, connection, QDBusServiceWatcher::WatchForUnregistration,
                                            this);
    // Only org.bluez is watched, so each serviceUnregistered means bluetoothd left the bus; the
    // name argument is not needed.
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, &BluezSignalRouter::serviceUnregistered);
}

// The && chain stops at the first failed connect and leaves the earlier ones in place.
bool BluezSignalRouter::subscribe(QDBusConnection connection)
{
    // Naming the service makes QtDBus accept these signals only from org.bluez's owner.
    return connection.connect(Name::service, QString(), Name::properties, QStringLiteral("PropertiesChanged"), this,
                              SLOT(propertiesChanged(QDBusMessage)))
        && connection.connect(Name::service, QString(), Name::objectManager, QStringLiteral("InterfacesAdded"), this,
                              SLOT(interfacesAdded(QDBusMessage)))
        && connection.connect(Name::service, QString(), Name::objectManager, QStringLiteral("InterfacesRemoved"), this,
                              SLOT(interfacesRemoved(QDBusMessage)));
}

void BluezSignalRouter::propertiesChanged(const QDBusMessage &signal)
{
    // The sink is locked per signal, so a sink destroyed between signals is simply skipped.
    if (const auto target = sink.lock())
        target->propertiesChanged(signal);
}

void BluezSignalRouter::interfacesAdded(const QDBusMessage &signal)
{
    if (const auto target = sink.lock())
        target->interfacesAdded(signal);
}

void BluezSignalRouter::interfacesRemoved(const QDBusMessage &signal)
{
    if (const auto target = sink.lock())
        target->interfacesRemoved(signal);
}

void BluezSignalRouter::serviceUnregistered()
{
    if (const auto target = sink.lock())
        target->serviceLost();
}

} // namespace platform::bluez
