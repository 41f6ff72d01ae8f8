/*
 * Keeps the table of discovered pens in step with the watcher's add, update and remove reports.
 * Records are matched by id; since addDevice does not check for duplicates, update and remove act
 * only on the first record with that id.
 */
#include "discovery/devicetable.h"

#include "discovery/devicenames.h"

#include "platform/deviceinformation.h"
#include "platform/deviceinformationupdate.h"
#include "platform/deviceproperties.h"
#include "platform/gatttypes.h"

#include <algorithm>

namespace discovery {

namespace {

// The text of a property, empty when the report does not carry it.
QString propertyText(const QVariantMap &properties, const QString &key)
{
    const auto found = properties.constFind(key);
    return found == properties.constEnd() ? QString() : platform::propertyText(found.value());
}

QVector<DiscoveredDevice>::iterator findFirst(QVector<DiscoveredDevice> &table, const QString &id)
{
    return std::find_if(table.begin(), table.end(), [&id](const DiscoveredDevice &device) { return device.id == id; });
}

} // namespace

void addDevice(QVector<DiscoveredDevice> &table, const platform::DeviceInformation &endpoint)
{
    // The names are compared exactly, so any other spelling gets no record.
    if (endpoint.name != penApplicationName && endpoint.name != penBootloaderName)
        return;

    DiscoveredDevice device;
    device.id = endpoint.id;
    device.name = endpoint.name;
    device.address = propertyText(endpoint.properties, platform::DeviceProperty::DeviceAddress);
    device.paired = endpoint.isPaired;
    // Prepending puts the newest paired endpoint first.
    if (device.paired)
        table.prepend(device);
    else
        table.append(device);
}

void updateDevice(QVector<DiscoveredDevice> &table, const platform::DeviceInformationUpdate &update)
{
    const QString signalStrength = propertyText(update.properties, platform::DeviceProperty::SignalStrength);
    const QString paired = propertyText(update.properties, platform::DeviceProperty::IsPaired);

    const auto device = findFirst(table, update.id);
    if (device == table.end())
        return;
    // An empty text means the update did not carry the property, so the stored value stays.
    if (!signalStrength.isEmpty())
        device->signalStrength = signalStrength;
    if (!paired.isEmpty())
        device->paired = paired == QLatin1String("true");
}

void removeDevice(QVector<DiscoveredDevice> &table, const platform::DeviceInformationUpdate &update)
{
    const auto device = findFirst(table, update.id);
    if (device != table.end())
        table.erase(device);
}

} // namespace discovery
