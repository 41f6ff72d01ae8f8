#include "dbusvaluebuilder.h"

#include "fuzzrecords.h"

#include "platform/bluez/bluezvalues.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>

namespace {

constexpr int maxDepth = 4;
constexpr int maxEntries = 6;

const char *const words[] = {
    "org.bluez.Adapter1", "org.bluez.Device1", "org.bluez.GattService1",
    "org.bluez.GattCharacteristic1", "org.freedesktop.DBus.Properties", "Powered", "Address",
    "AddressType", "Name", "Alias", "Connected", "ServicesResolved", "Paired", "RSSI", "UUID",
    "UUIDs", "Value", "Notifying", "Flags", "Service", "Device", "Primary", "Discovering",
    "C0:FF:EE:00:00:11", "0000fe59-0000-1000-8000-00805f9b34fb",
    "8ec90001-f315-4f60-9fb8-838830daea50", "VX Zaro Pen", "CalvoraOTA", "",
};

const char *const paths[] = {
    "/", "/org/bluez", "/org/bluez/hci0", "/org/bluez/hci1", "/org/bluez/hci0/dev_C0_FF_EE_00_00_11",
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_11/service000a",
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_11/service000a/char000b",
};

template<typename T, size_t n>
const T &pick(const T (&table)[n], quint8 index)
{
    return table[index % n];
}

} // namespace

DBusValueBuilder::DBusValueBuilder(FuzzRecords &fuzzRecords) : records(fuzzRecords)
{
}

void DBusValueBuilder::registerTypes()
{
    qDBusRegisterMetaType<platform::bluez::InterfaceProperties>();
    qDBusRegisterMetaType<QMap<QDBusObjectPath, platform::bluez::InterfaceProperties>>();
}

QString DBusValueBuilder::text()
{
    return QString::fromUtf8(records.next().value_or(QByteArray()));
}

QString DBusValueBuilder::key()
{
    const quint8 choice = records.nextByte().value_or(0);
    return choice < 0xf0 ? QString::fromLatin1(pick(words, choice)) : text();
}

QVariantMap DBusValueBuilder::propertyMap(int depth)
{
    QVariantMap map;
    const int entries = records.nextByte().value_or(0) % maxEntries;
    for (int i = 0; i < entries && !records.atEnd(); ++i)
        map.insert(key(), value(depth + 1));
    return map;
}

QVariant DBusValueBuilder::value(int depth)
{
    const quint8 tag = records.nextByte().value_or(0);
    const quint8 byte = records.nextByte().value_or(0);
    const bool leaf = depth >= maxDepth;
    switch (tag % (leaf ? 12 : 17)) {
    case 0:
        return byte < 0x80 ? QString::fromLatin1(pick(words, byte)) : text();
    case 1:
        return bool(byte & 1);
    case 2:
        return QVariant::fromValue(uchar(byte));
    case 3:
        return QVariant::fromValue(short(qint8(byte)));
    case 4:
        return QVariant::fromValue(ushort(byte));
    case 5:
        return int(qint8(byte));
    case 6:
        return uint(byte);
    case 7:
        return QVariant::fromValue(qlonglong(qint8(byte)) * (Q_INT64_C(1) << 40));
    case 8:
        return double(byte) / 3;
    case 9:
        return QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(pick(paths, byte))));
    case 10:
        return records.next().value_or(QByteArray());
    case 11:
        return QVariant::fromValue(QDBusSignature(QStringLiteral("a{sv}")));
    case 12:
        return QVariant::fromValue(QDBusVariant(value(depth + 1)));
    case 13:
        return propertyMap(depth);
    case 14: {
        platform::bluez::InterfaceProperties interfaces;
        for (int i = 0; i < byte % maxEntries && !records.atEnd(); ++i)
            interfaces.insert(key(), propertyMap(depth + 1));
        return QVariant::fromValue(interfaces);
    }
    case 15: {
        QMap<QDBusObjectPath, platform::bluez::InterfaceProperties> objects;
        for (int i = 0; i < byte % maxEntries && !records.atEnd(); ++i) {
            platform::bluez::InterfaceProperties interfaces;
            const int count = records.nextByte().value_or(0) % maxEntries;
            for (int j = 0; j < count && !records.atEnd(); ++j)
                interfaces.insert(key(), propertyMap(depth + 1));
            objects.insert(QDBusObjectPath(QString::fromLatin1(pick(paths, records.nextByte().value_or(0)))),
                           interfaces);
        }
        return QVariant::fromValue(objects);
    }
    default: {
        QStringList list;
        for (int i = 0; i < byte % maxEntries && !records.atEnd(); ++i)
            list.append(key());
        return list;
    }
    }
}
