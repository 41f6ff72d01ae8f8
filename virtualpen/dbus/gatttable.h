#pragma once

#include "virtualpen/pentypes.h"

#include <QVector>

namespace virtualpen {

// The attribute handles of the pen's GATT database as a client discovers it: Generic Access
// at 0x0001 (bluetoothd keeps it to itself), Generic Attribute with its Service Changed
// characteristic at 0x000a, then the pen's own services. bluetoothd names its objects after
// these handles.
struct GattCharacteristicEntry
{
    quint16 handle = 0;      // the declaration
    quint16 valueHandle = 0;
    quint16 cccdHandle = 0;  // 0: no configuration descriptor
    CharacteristicInfo info;
    bool indicate = false;
    bool servedByPen = true; // false for Service Changed, which the stack itself serves
};

struct GattServiceEntry
{
    quint16 handle = 0;
    QUuid uuid;
    QVector<GattCharacteristicEntry> characteristics;
};

class GattTable
{
public:
    static QVector<GattServiceEntry> build(const QVector<ServiceInfo> &penServices);
    static QUuid serviceChanged();
    static QUuid clientCharacteristicConfiguration();
    static QUuid genericAccess();
    static QUuid genericAttribute();
};

} // namespace virtualpen
