/*
 * Names the nested D-Bus dictionary types that exported objects return, and the interface names
 * those objects answer to. Qt D-Bus marshals only registered types, so registerDbusTypes must run
 * before any of these maps goes onto the bus. The Q_DECLARE_METATYPE lines at the end let both
 * maps travel inside a QVariant.
 */
#pragma once

#include <QDBusObjectPath>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace virtualpen {

// a{sa{sv}}: the interfaces of one object with their properties.
using InterfaceProperties = QMap<QString, QVariantMap>;
// a{oa{sa{sv}}}: the answer of ObjectManager.GetManagedObjects.
using ManagedObjects = QMap<QDBusObjectPath, InterfaceProperties>;

// Call once, before the first message carries an InterfaceProperties or ManagedObjects value.
void registerDbusTypes();

namespace interfaces {
inline const QString objectManager() { return QStringLiteral("org.freedesktop.DBus.ObjectManager"); }
inline const QString properties() { return QStringLiteral("org.freedesktop.DBus.Properties"); }
inline const QString introspectable() { return QStringLiteral("org.freedesktop.DBus.Introspectable"); }
inline const QString adapter() { return QStringLiteral("org.bluez.Adapter1"); }
inline const QString device() { return QStringLiteral("org.bluez.Device1"); }
inline const QString gattService() { return QStringLiteral("org.bluez.GattService1"); }
inline const QString gattCharacteristic() { return QStringLiteral("org.bluez.GattCharacteristic1"); }
inline const QString gattDescriptor() { return QStringLiteral("org.bluez.GattDescriptor1"); }
} // namespace interfaces

} // namespace virtualpen

Q_DECLARE_METATYPE(virtualpen::InterfaceProperties)
Q_DECLARE_METATYPE(virtualpen::ManagedObjects)
