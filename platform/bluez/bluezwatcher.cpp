#include "platform/bluez/bluezwatcher.h"

#include "platform/bluez/bluezconnection.h"
#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezcontext.h"
#include "platform/bluez/bluezdiscovery.h"
#include "platform/bluez/bluezdispatcher.h"
#include "platform/bluez/bluezvalues.h"
#include "platform/deviceproperties.h"
#include "platform/platform.h"

#include <QMutexLocker>

namespace platform::bluez {

namespace {

// The endpoint properties that a Device1 property change carries.
QVariantMap endpointProperties(const QVariantMap &device)
{
    QVariantMap properties;
    if (const std::optional<int> rssi = intProperty(device, QStringLiteral("RSSI")))
        properties.insert(DeviceProperty::SignalStrength, *rssi);
    if (const std::optional<bool> paired = boolProperty(device, QStringLiteral("Paired")))
        properties.insert(DeviceProperty::IsPaired, *paired);
    return properties;
}

} // namespace

BluezWatcher::BluezWatcher(std::shared_ptr<BluezContext> bluez, QStringList additionalProperties)
    : DeviceWatcher(std::move(additionalProperties)), context(std::move(bluez))
{
}

BluezWatcher::~BluezWatcher()
{
    context->dispatcher().removeWatcher(this);
    const QString adapter = takeAdapter();
    if (!adapter.isEmpty())
        context->discovery().release(adapter);
}

QString BluezWatcher::takeAdapter()
{
    QMutexLocker lock(&mutex);
    QString adapter;
    adapter.swap(adapterPath);
    return adapter;
}

bool BluezWatcher::onStart()
{
    // A watcher started again after an abort may still hold its earlier discovery.
    const QString previous = takeAdapter();
    if (!previous.isEmpty())
        context->discovery().release(previous);
    if (!context->connection().ensureConnected())
        return false;
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    const std::optional<ManagedObjects> objects = context->managedObjects(status);
    const QString adapter = objects ? firstPoweredAdapter(*objects) : QString();
    if (adapter.isEmpty() || context->discovery().acquire(adapter) != GattCommunicationStatus::Success)
        return false;
    {
        QMutexLocker lock(&mutex);
        adapterPath = adapter;
        known.clear();
    }
    context->dispatcher().addWatcher(std::static_pointer_cast<BluezWatcher>(shared_from_this()));
    // The first report runs on the event thread, in line with the signals: whatever changed
    // before it is in the objects it reads, whatever changes after it comes as a signal.
    const std::weak_ptr<DeviceWatcher> weakSelf = weak_from_this();
    return postEvent([weakSelf] {
        if (const auto self = weakSelf.lock())
            std::static_pointer_cast<BluezWatcher>(self)->reportPresentDevices();
    });
}

void BluezWatcher::reportPresentDevices()
{
    GattCommunicationStatus status = GattCommunicationStatus::Success;
    const std::optional<ManagedObjects> objects = context->managedObjects(status);
    if (!objects) {
        onStop(); // gives back the discovery
        reportAborted();
        return;
    }
    for (auto object = objects->cbegin(); object != objects->cend(); ++object) {
        if (object->contains(Name::device))
            deviceAdded(object.key(), object->value(Name::device), false);
    }
    reportEnumerationCompleted();
}

void BluezWatcher::onStop()
{
    context->dispatcher().removeWatcher(this);
    const QString adapter = takeAdapter();
    if (!adapter.isEmpty())
        context->discovery().release(adapter);
}

void BluezWatcher::deviceAdded(const QString &path, const QVariantMap &device, bool heardNow)
{
    const std::optional<QString> address = stringProperty(device, QStringLiteral("Address"));
    if (!address || !addressFromText(*address))
        return; // no use to anyone without its address
    {
        QMutexLocker lock(&mutex);
        if (adapterPath.isEmpty() || !isBelow(path, adapterPath) || known.contains(path))
            return;
        known.insert(path);
    }
    QVariantMap properties = endpointProperties(device);
    properties.insert(DeviceProperty::DeviceAddress, *address);
    reportAdded({path, stringProperty(device, QStringLiteral("Name")).value_or(QString()),
                 boolProperty(device, QStringLiteral("Paired")).value_or(false), properties});
    // An endpoint watcher follows each advertisement heard with an update carrying its signal
    // strength, and the utility waits for one; BlueZ signals RSSI again only once it moves by
    // several dBm, which a pen lying still may never do. A device just heard gets that update;
    // one found at the start may carry an RSSI from an earlier discovery and gets none.
    if (heardNow && properties.contains(DeviceProperty::SignalStrength))
        reportUpdated({path, {{DeviceProperty::SignalStrength, properties.value(DeviceProperty::SignalStrength)}}});
}

void BluezWatcher::deviceChanged(const QString &path, const QVariantMap &changed)
{
    if (!changed.contains(QStringLiteral("RSSI")) && !changed.contains(QStringLiteral("Paired"))
        && !changed.contains(QStringLiteral("Name")))
        return;
    {
        QMutexLocker lock(&mutex);
        if (!known.contains(path))
            return;
    }
    reportUpdated({path, endpointProperties(changed)});
}

void BluezWatcher::deviceRemoved(const QString &path)
{
    {
        QMutexLocker lock(&mutex);
        if (!known.remove(path))
            return;
    }
    reportRemoved({path, {}});
}

void BluezWatcher::serviceLost()
{
    context->dispatcher().removeWatcher(this);
    takeAdapter(); // its discovery session went with bluetoothd
    {
        QMutexLocker lock(&mutex);
        known.clear();
    }
    reportAborted();
}

} // namespace platform::bluez
