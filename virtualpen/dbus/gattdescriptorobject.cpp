/*
 * Exports the configuration descriptor of one characteristic at the characteristic's path plus
 * "/desc" and the handle as four lowercase hex digits. Its value is not taken from the pen. Each
 * ReadValue rebuilds it from whether the characteristic has a registered session, stores it, emits
 * PropertiesChanged for Value and replies with it. WriteValue always fails once the link and
 * options checks pass.
 */
#include "virtualpen/dbus/gattdescriptorobject.h"

#include "virtualpen/dbus/bluezerrors.h"
#include "virtualpen/dbus/dbustypes.h"
#include "virtualpen/dbus/gattcharacteristicobject.h"
#include "virtualpen/dbus/gattlink.h"
#include "virtualpen/dbus/gattoptions.h"
#include "virtualpen/dbus/gatttable.h"

#include <QDBusMessage>
#include <QDBusObjectPath>

namespace virtualpen {

GattDescriptorObject::GattDescriptorObject(ObjectTree &tree, GattLink &link,
                                           GattCharacteristicObject &characteristic, quint16 handle,
                                           QObject *parent)
    : ExportedObject(tree, characteristic.path() + QStringLiteral("/desc%1").arg(handle, 4, 16, QLatin1Char('0')),
                     parent),
      m_link(link),
      m_characteristic(characteristic)
{
}

QStringList GattDescriptorObject::interfaces() const
{
    return {interfaces::gattDescriptor()};
}

QVariantMap GattDescriptorObject::properties(const QString &interface) const
{
    if (interface != interfaces::gattDescriptor())
        return {};
    // UUID is always the client characteristic configuration UUID; Value stays empty until the
    // first successful read.
    return {
        {QStringLiteral("UUID"), GattTable::clientCharacteristicConfiguration().toString(QUuid::WithoutBraces)},
        {QStringLiteral("Characteristic"), QVariant::fromValue(QDBusObjectPath(m_characteristic.path()))},
        {QStringLiteral("Value"), m_value},
    };
}

QString GattDescriptorObject::introspection() const
{
    return QStringLiteral(
        "  <interface name=\"org.bluez.GattDescriptor1\">\n"
        "    <method name=\"ReadValue\"><arg name=\"options\" type=\"a{sv}\" direction=\"in\"/>"
        "<arg name=\"value\" type=\"ay\" direction=\"out\"/></method>\n"
        "    <method name=\"WriteValue\"><arg name=\"value\" type=\"ay\" direction=\"in\"/>"
        "<arg name=\"options\" type=\"a{sv}\" direction=\"in\"/></method>\n"
        "    <property name=\"UUID\" type=\"s\" access=\"read\"/>\n"
        "    <property name=\"Characteristic\" type=\"o\" access=\"read\"/>\n"
        "    <property name=\"Value\" type=\"ay\" access=\"read\"/>\n"
        "  </interface>\n");
}

bool GattDescriptorObject::handleCall(const QDBusMessage &call)
{
    const QString member = call.member();
    const QString signature = call.signature();
    const bool read = member == QLatin1String("ReadValue") && signature == QLatin1String("a{sv}");
    const bool write = member == QLatin1String("WriteValue") && signature == QLatin1String("aya{sv}");
    if (!read && !write)
        return false;
    if (!m_link.isLinked()) {
        send(BluezErrors::failed(call, QStringLiteral("Not connected")));
        return true;
    }
    // The options dictionary is the first argument of ReadValue and the second of WriteValue.
    if (!GattOptions::parse(call.arguments().at(read ? 0 : 1))) {
        send(BluezErrors::invalidArguments(call));
        return true;
    }
    if (write) {
        send(BluezErrors::notPermitted(call, QStringLiteral("Write not permitted")));
        return true;
    }
    // The descriptor holds what the registered sessions switched on.
    QByteArray value(2, '\0');
    if (m_characteristic.hasRegisteredSession())
        value[0] = char(m_characteristic.entry().indicate ? 0x02 : 0x01);
    m_value = value;
    propertiesChanged(interfaces::gattDescriptor(), {QStringLiteral("Value")});
    send(call.createReply(m_value));
    return true;
}

} // namespace virtualpen
