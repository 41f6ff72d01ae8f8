/*
 * Exports one primary service at the device path plus "/service" and the handle as four lowercase
 * hex digits, so handle 0x000e gives ".../service000e". Its properties are fixed at construction:
 * Primary is always true and Includes is always an empty list.
 */
#include "virtualpen/dbus/gattserviceobject.h"

#include "virtualpen/dbus/dbustypes.h"

#include <QDBusObjectPath>

namespace virtualpen {

GattServiceObject::GattServiceObject(ObjectTree &tree, const QString &devicePath, quint16 handle,
                                     QUuid uuid, QObject *parent)
    : ExportedObject(tree, devicePath + QStringLiteral("/service%1").arg(handle, 4, 16, QLatin1Char('0')), parent),
      m_devicePath(devicePath),
      m_uuid(uuid)
{
}

QStringList GattServiceObject::interfaces() const
{
    return {interfaces::gattService()};
}

QVariantMap GattServiceObject::properties(const QString &interface) const
{
    if (interface != interfaces::gattService())
        return {};
    return {
        {QStringLiteral("UUID"), m_uuid.toString(QUuid::WithoutBraces)},
        {QStringLiteral("Device"), QVariant::fromValue(QDBusObjectPath(m_devicePath))},
        {QStringLiteral("Primary"), true},
        {QStringLiteral("Includes"), QVariant::fromValue(QList<QDBusObjectPath>())},
    };
}

QString GattServiceObject::introspection() const
{
    return QStringLiteral("  <interface name=\"org.bluez.GattService1\">\n"
                          "    <property name=\"UUID\" type=\"s\" access=\"read\"/>\n"
                          "    <property name=\"Device\" type=\"o\" access=\"read\"/>\n"
                          "    <property name=\"Primary\" type=\"b\" access=\"read\"/>\n"
                          "    <property name=\"Includes\" type=\"ao\" access=\"read\"/>\n"
                          "  </interface>\n");
}

// This interface has no method, so every call returns false and the tree answers it as an unknown
// method.
bool GattServiceObject::handleCall(const QDBusMessage &)
{
    return false;
}

} // namespace virtualpen
