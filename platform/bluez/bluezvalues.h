#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

class QDBusMessage;
class QUuid;

namespace platform::bluez {

// The properties of one object, by interface name.
using InterfaceProperties = QMap<QString, QVariantMap>;
// Every object of the service by path; QMap keeps them in object-path order.
using ManagedObjects = QMap<QString, InterfaceProperties>;

// Readers of what BlueZ sends. Each refuses (nullopt) anything of another D-Bus type than
// BlueZ documents, so a malformed reply or signal can never be taken for a good one.
std::optional<ManagedObjects> managedObjectsFromReply(const QDBusMessage &reply);
// a{sv} as it arrives inside a message (a QDBusArgument).
std::optional<QVariantMap> propertyMapFrom(const QVariant &argument);
std::optional<InterfaceProperties> interfacePropertiesFrom(const QVariant &argument);

// InterfacesAdded (o, a{sa{sv}}).
struct InterfacesAdded
{
    QString path;
    InterfaceProperties interfaces;
};
std::optional<InterfacesAdded> interfacesAddedFrom(const QDBusMessage &signal);

// InterfacesRemoved (o, as).
struct InterfacesRemoved
{
    QString path;
    QStringList interfaces;
};
std::optional<InterfacesRemoved> interfacesRemovedFrom(const QDBusMessage &signal);

// PropertiesChanged (s, a{sv}, as), with the object path it came from.
struct PropertiesChanged
{
    QString path;
    QString interface;
    QVariantMap changed;
    QStringList invalidated;
};
std::optional<PropertiesChanged> propertiesChangedFrom(const QDBusMessage &signal);

// Typed property values; nullopt when missing or of another type.
std::optional<QString> stringProperty(const QVariantMap &properties, const QString &name);
std::optional<bool> boolProperty(const QVariantMap &properties, const QString &name);
std::optional<QByteArray> bytesProperty(const QVariantMap &properties, const QString &name);
// Any D-Bus integer type (RSSI is an int16).
std::optional<int> intProperty(const QVariantMap &properties, const QString &name);
// A UUID in the 8-4-4-4-12 form BlueZ uses; nullopt for anything else.
std::optional<QUuid> uuidProperty(const QVariantMap &properties, const QString &name);

// "AA:BB:CC:DD:EE:FF" (either case) to its 48-bit value; nullopt for anything else.
std::optional<quint64> addressFromText(const QString &text);

// The path of the first adapter (in path order) that is powered; empty when none is.
QString firstPoweredAdapter(const ManagedObjects &objects);

// True when `path` is a descendant of `parent` in the object tree.
bool isBelow(const QString &path, const QString &parent);

} // namespace platform::bluez
