/*
 * Stands in for bluetoothd on the bus. It owns the object tree, the adapter object and one device
 * object per pen address, and connects them to a virtual pen. Pen events arrive through the relay,
 * queued onto this object's thread. start must run before the loop: it exports the tree, adds the
 * adapter and the paired application device, takes org.bluez, and only then powers the pen on.
 * While the adapter discovers, sight turns each endpoint that has a signal strength into a new
 * temporary device or an update of a known one.
 */
#include "virtualpen/dbus/virtualbluetoothd.h"

#include "virtualpen/dbus/adapterobject.h"
#include "virtualpen/dbus/bustimingrecord.h"
#include "virtualpen/dbus/deviceobject.h"
#include "virtualpen/dbus/gatttable.h"
#include "virtualpen/dbus/objecttree.h"
#include "virtualpen/dbus/penactivitylog.h"
#include "virtualpen/dbus/peneventrelay.h"
#include "virtualpen/pengattlayout.h"
#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

#include <QDBusConnectionInterface>

namespace virtualpen {

namespace {

const QString bluezService = QStringLiteral("org.bluez");

QString uuidText(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces);
}

} // namespace

VirtualBluetoothd::VirtualBluetoothd(QDBusConnection connection, Settings settings, PenActivityLog &log,
                                     QObject *parent)
    : QObject(parent),
      m_connection(std::move(connection)),
      m_settings(std::move(settings)),
      m_log(log),
      m_timings(DeviceTimings::forLink(m_settings.pen.link, m_settings.temporaryTimeoutSeconds)),
      m_pen(std::make_shared<VirtualPen>(m_settings.pen))
{
    // Both are parented to this object, so Qt deletes them after the destructor body has run.
    m_tree = new ObjectTree(m_connection, this);
    m_adapter = new AdapterObject(*m_tree, this);
    // The adapter's RemoveDevice is routed here, because only this object holds the devices; an
    // unknown path returns false.
    m_adapter->removeDevice = [this](const QString &path, const QDBusMessage &call) {
        return removeDeviceOnRequest(path, call);
    };
    connect(m_adapter, &AdapterObject::discoveringChanged, this, &VirtualBluetoothd::discoveringChanged);
    connect(m_adapter, &AdapterObject::poweredChanged, this, &VirtualBluetoothd::poweredChanged);
    // When the adapter's reporting changes, every known endpoint is sighted again.
    connect(m_adapter, &AdapterObject::reportingChanged, this, [this] {
        for (const PenEndpoint &endpoint : qAsConst(m_endpoints))
            sight(endpoint);
    });

    PenEventRelay::Handlers handlers;
    handlers.endpointAdded = [this](const PenEndpoint &endpoint) { endpointAdded(endpoint); };
    handlers.endpointUpdated = [this](const PenEndpoint &endpoint) { endpointUpdated(endpoint); };
    handlers.endpointRemoved = [this](const QString &id) { endpointRemoved(id); };
    handlers.notification = [this](quint64 address, const QUuid &characteristic, const QByteArray &value) {
        notification(address, characteristic, value);
    };
    // The relay is handed to the pen only in start, and it is taken back first in the destructor.
    m_relay = std::make_unique<PenEventRelay>(this, handlers);
}

VirtualBluetoothd::~VirtualBluetoothd()
{
    // No pen event may reach this object once it goes; the devices' bearers stop before the pen.
    m_pen->setListener(nullptr);
    // The name is released before the devices are deleted.
    m_connection.unregisterService(bluezService);
    for (DeviceObject *device : qAsConst(m_devices))
        delete device;
    m_devices.clear();
}

void VirtualBluetoothd::setTimingRecord(BusTimingRecord *record)
{
    // The record uses the pen's clock; the lambda holds its own shared pointer to the pen, so the
    // clock stays valid.
    if (record)
        record->setClock([pen = m_pen] { return pen->now(); });
    m_tree->setTimingRecord(record);
}

bool VirtualBluetoothd::start(QString *error)
{
    if (!m_connection.isConnected()) {
        *error = QStringLiteral("cannot connect to the bus: %1").arg(m_connection.lastError().message());
        return false;
    }
    if (!m_tree->registerOnBus()) {
        *error = QStringLiteral("cannot export objects: %1").arg(m_connection.lastError().message());
        return false;
    }
    // The objects are in the tree before the name is owned, so a client that sees org.bluez appear
    // finds them at once.
    m_tree->add(m_adapter);
    // The pen was paired before: bluetoothd knows it from its storage, services included.
    const quint64 application = m_settings.pen.applicationAddress;
    // Being paired makes the device non-temporary and takes its UUIDs from the stored services.
    addDevice(application, QStringLiteral("VX Zaro Pen"), true);
    if (!m_connection.registerService(bluezService)) {
        *error = QStringLiteral("cannot own %1: %2").arg(bluezService, m_connection.lastError().message());
        return false;
    }
    // The listener is set before powerOn, so no event the pen raises while powering on is lost.
    m_pen->setListener(m_relay.get());
    m_pen->powerOn();
    m_log.line(QStringLiteral("bluetoothd stand-in on the bus as %1, adapter %2; pen at %3, firmware version %4")
                   .arg(bluezService, AdapterObject::defaultPath(), DeviceObject::addressText(application))
                   .arg(m_settings.pen.firmwareVersion));
    return true;
}

QString VirtualBluetoothd::roleOf(quint64 address) const
{
    // Any address other than the application's is reported as the bootloader.
    return address == m_settings.pen.applicationAddress ? QStringLiteral("application")
                                                        : QStringLiteral("bootloader");
}

QStringList VirtualBluetoothd::advertisedUuids(quint64 address) const
{
    // The application advertises its control service, the bootloader its DFU service.
    if (address == m_settings.pen.applicationAddress)
        return {uuidText(uuids::penControlService())};
    return {uuidText(uuids::secureDfuService())};
}

DeviceObject *VirtualBluetoothd::addDevice(quint64 address, const QString &name, bool paired,
                                           std::optional<qint16> rssi)
{
    DeviceObject::Identity identity;
    identity.address = address;
    identity.name = name;
    identity.paired = paired;
    identity.temporary = !paired; // found by discovery, not known from storage
    identity.rssi = rssi;
    if (paired) {
        // A bonded device's UUIDs come from its stored services.
        identity.advertisedUuids << uuidText(GattTable::genericAccess()) << uuidText(GattTable::genericAttribute());
        for (const ServiceInfo &service : PenGattLayout::application())
            identity.advertisedUuids << uuidText(service.uuid);
        // Sorting keeps the list in a stable order whatever the layout's order.
        identity.advertisedUuids.sort();
    } else {
        identity.advertisedUuids = advertisedUuids(address);
    }
    auto *device = new DeviceObject(*m_tree, *m_adapter, m_pen, m_log, identity, m_timings);
    m_devices.insert(address, device);
    // Queued, so the device is never deleted while it is still emitting removalDue.
    connect(device, &DeviceObject::removalDue, this, [this, device] { removeDevice(device); },
            Qt::QueuedConnection);
    // A device created while its endpoint already advertises starts out advertising.
    for (const PenEndpoint &endpoint : qAsConst(m_endpoints)) {
        if (endpoint.address == address)
            device->setAdvertising(true);
    }
    m_tree->add(device);
    return device;
}

void VirtualBluetoothd::removeDevice(DeviceObject *device)
{
    // A device that was replaced, or that is still connected, is kept; its removalDue then does
    // nothing.
    if (m_devices.value(device->address()) != device || device->isConnected())
        return;
    m_log.device(device->deviceName(), QStringLiteral("forgotten"));
    m_devices.remove(device->address());
    // The device is taken off the bus before it is freed.
    device->unexport();
    delete device;
}

bool VirtualBluetoothd::removeDeviceOnRequest(const QString &path, const QDBusMessage &call)
{
    for (DeviceObject *device : qAsConst(m_devices)) {
        if (device->path() == path) {
            device->removeOnRequest(call);
            return true;
        }
    }
    return false;
}

void VirtualBluetoothd::endpointAdded(const PenEndpoint &endpoint)
{
    // A repeated id replaces the stored endpoint.
    m_endpoints.insert(endpoint.id, endpoint);
    m_log.line(QStringLiteral("pen advertises as \"%1\" at %2 (%3)")
                   .arg(endpoint.name, DeviceObject::addressText(endpoint.address), roleOf(endpoint.address)));
    if (DeviceObject *device = m_devices.value(endpoint.address))
        device->setAdvertising(true);
    sight(endpoint);
}

void VirtualBluetoothd::endpointUpdated(const PenEndpoint &endpoint)
{
    // Updates for an id that was never added, or was already removed, are dropped.
    if (!m_endpoints.contains(endpoint.id))
        return;
    m_endpoints.insert(endpoint.id, endpoint);
    sight(endpoint);
}

void VirtualBluetoothd::endpointRemoved(const QString &id)
{
    // take() gives a default endpoint with an empty id when the id is unknown, so an unknown id
    // stops here.
    const PenEndpoint endpoint = m_endpoints.take(id);
    if (endpoint.id.isEmpty())
        return;
    m_log.line(QStringLiteral("pen stops answering at %1 (%2 %3)")
                   .arg(DeviceObject::addressText(endpoint.address), roleOf(endpoint.address),
                        QStringLiteral("restarts or loses its link")));
    // The device object stays exported; it only leaves view and stops advertising.
    if (DeviceObject *device = m_devices.value(endpoint.address)) {
        device->setInView(false);
        device->setAdvertising(false, QStringLiteral("the pen restarted or dropped the link"));
    }
}

void VirtualBluetoothd::notification(quint64 address, const QUuid &characteristic, const QByteArray &value)
{
    // Notifications for an address without a device object are dropped.
    if (DeviceObject *device = m_devices.value(address))
        device->notification(characteristic, value);
}

void VirtualBluetoothd::sight(const PenEndpoint &endpoint)
{
    // Only a running discovery hears advertisements, and only those that carry a signal.
    if (!m_adapter->isDiscovering() || !endpoint.rssi)
        return;
    Advertisement advertisement;
    advertisement.address = DeviceObject::addressText(endpoint.address);
    advertisement.name = endpoint.name;
    advertisement.uuids = advertisedUuids(endpoint.address);
    advertisement.rssi = *endpoint.rssi;
    // Nothing changes when the adapter does not report this advertisement.
    if (!m_adapter->reports(advertisement))
        return;
    DeviceObject *device = m_devices.value(endpoint.address);
    if (device && device->isConnected())
        return; // a connected pen does not advertise
    if (!device) {
        // Found now: the object appears with the name and signal strength it was heard with.
        device = addDevice(endpoint.address, endpoint.name, false, endpoint.rssi);
        m_log.line(QStringLiteral("discovery finds \"%1\" at %2").arg(endpoint.name, advertisement.address));
    } else {
        device->sighted(*endpoint.rssi, endpoint.name);
    }
    // Both new and known devices come into view once they are sighted.
    device->setInView(true);
}

void VirtualBluetoothd::discoveringChanged(bool discovering)
{
    m_log.line(discovering ? QStringLiteral("discovery runs") : QStringLiteral("discovery stopped"));
    if (discovering) {
        for (const PenEndpoint &endpoint : qAsConst(m_endpoints))
            sight(endpoint);
        return;
    }
    // Stopping discovery clears the signal strength and view state of every device, paired ones
    // included.
    for (DeviceObject *device : qAsConst(m_devices)) {
        device->clearRssi();
        device->setInView(false);
    }
}

void VirtualBluetoothd::poweredChanged(bool powered)
{
    // Powering on needs nothing here; endpoints are sighted again when discovery runs.
    if (powered)
        return;
    for (DeviceObject *device : qAsConst(m_devices))
        device->adapterPoweredOff();
}

} // namespace virtualpen
