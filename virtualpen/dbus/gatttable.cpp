/*
 * Builds the GATT table. It begins with a Generic Attribute service holding an indicating Service
 * Changed characteristic that the pen does not serve, followed by each pen service in the given
 * order with handles assigned in sequence.
 */
#include "virtualpen/dbus/gatttable.h"

#include "virtualpen/penuuids.h"

namespace virtualpen {

namespace {

constexpr quint16 genericAttributeHandle = 0x000a;

} // namespace

QVector<GattServiceEntry> GattTable::build(const QVector<ServiceInfo> &penServices)
{
    QVector<GattServiceEntry> table;
    GattServiceEntry gatt;
    gatt.handle = genericAttributeHandle;
    gatt.uuid = genericAttribute();
    GattCharacteristicEntry changed;
    changed.handle = genericAttributeHandle + 1;
    changed.valueHandle = genericAttributeHandle + 2;
    changed.cccdHandle = genericAttributeHandle + 3;
    changed.info.uuid = serviceChanged();
    changed.indicate = true;
    changed.servedByPen = false;
    gatt.characteristics.append(changed);
    table.append(gatt);

    // Each service takes one handle, each characteristic two, and a notifying characteristic one
    // more for its descriptor. A first pen service gets 0x000e; a notifying characteristic in it
    // gets 0x000f, value 0x0010 and descriptor 0x0011; a second, plain characteristic gets 0x0012
    // and 0x0013.
    quint16 next = genericAttributeHandle + 4;
    for (const ServiceInfo &service : penServices) {
        GattServiceEntry entry;
        entry.handle = next++;
        entry.uuid = service.uuid;
        for (const CharacteristicInfo &info : service.characteristics) {
            GattCharacteristicEntry characteristic;
            characteristic.handle = next++;
            characteristic.valueHandle = next++;
            if (info.notify)
                characteristic.cccdHandle = next++;
            characteristic.info = info;
            entry.characteristics.append(characteristic);
        }
        table.append(entry);
    }
    return table;
}

QUuid GattTable::serviceChanged() { return uuids::fromShort(0x2A05); }
QUuid GattTable::clientCharacteristicConfiguration() { return uuids::fromShort(0x2902); }
QUuid GattTable::genericAccess() { return uuids::fromShort(0x1800); }
QUuid GattTable::genericAttribute() { return uuids::fromShort(0x1801); }

} // namespace virtualpen
