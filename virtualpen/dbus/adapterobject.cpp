/*
 * Serves org.bluez.Adapter1 for one controller: a fixed identity, writable alias, power and
 * pairing settings, and discovery kept as one session per D-Bus client's unique name.
 * StartDiscovery, StopDiscovery and SetDiscoveryFilter edit the sessions; updateDiscovering then
 * derives the Discovering property from them, emitting PropertiesChanged and discoveringChanged
 * only when it flips, while reportingChanged marks a running discovery whose reported set may have
 * grown or changed. Powering off drops all sessions. RemoveDevice is passed to the removeDevice
 * callback, which must answer the call itself.
 */
#include "virtualpen/dbus/adapterobject.h"

#include "virtualpen/dbus/bluezerrors.h"
#include "virtualpen/dbus/dbustypes.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>

namespace virtualpen {

namespace {

// The fixed name is also the alias whenever no alias or an empty one is set.
const QString adapterAddress = QStringLiteral("00:1A:7D:DA:71:0A");
const QString adapterName = QStringLiteral("vx-virtual-pen");

// Only the Adapter1 interface element, to be placed inside the object's introspection document.
const char adapterXml[] =
    "  <interface name=\"org.bluez.Adapter1\">\n"
    "    <method name=\"StartDiscovery\"/>\n"
    "    <method name=\"SetDiscoveryFilter\"><arg name=\"properties\" type=\"a{sv}\" direction=\"in\"/></method>\n"
    "    <method name=\"StopDiscovery\"/>\n"
    "    <method name=\"RemoveDevice\"><arg name=\"device\" type=\"o\" direction=\"in\"/></method>\n"
    "    <method name=\"GetDiscoveryFilters\"><arg name=\"filters\" type=\"as\" direction=\"out\"/></method>\n"
    "    <property name=\"Address\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"AddressType\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Name\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Alias\" type=\"s\" access=\"readwrite\"/>\n"
    "    <property name=\"Class\" type=\"u\" access=\"read\"/>\n"
    "    <property name=\"Powered\" type=\"b\" access=\"readwrite\"/>\n"
    "    <property name=\"PowerState\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Discoverable\" type=\"b\" access=\"readwrite\"/>\n"
    "    <property name=\"DiscoverableTimeout\" type=\"u\" access=\"readwrite\"/>\n"
    "    <property name=\"Pairable\" type=\"b\" access=\"readwrite\"/>\n"
    "    <property name=\"PairableTimeout\" type=\"u\" access=\"readwrite\"/>\n"
    "    <property name=\"Discovering\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"UUIDs\" type=\"as\" access=\"read\"/>\n"
    "    <property name=\"Modalias\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Roles\" type=\"as\" access=\"read\"/>\n"
    "  </interface>\n";

// An a{sv} argument can arrive still wrapped as a QDBusArgument, which must be demarshalled;
// anything else is taken as an already-converted map.
QVariantMap argumentMap(const QVariant &value)
{
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

} // namespace

AdapterObject::AdapterObject(ObjectTree &tree, QObject *parent)
    : ExportedObject(tree, defaultPath(), parent), m_alias(adapterName)
{
}

// A discovering session without a filter reports every advertisement; a session that holds only a
// preset filter and is not discovering reports nothing.
bool AdapterObject::reports(const Advertisement &advertisement) const
{
    for (const Session &session : m_sessions) {
        if (!session.discovering)
            continue;
        if (!session.filter || session.filter->accepts(advertisement))
            return true;
    }
    return false;
}

QStringList AdapterObject::interfaces() const
{
    return {interfaces::adapter()};
}

QVariantMap AdapterObject::properties(const QString &interface) const
{
    // Other interfaces get an empty map, not an error.
    if (interface != interfaces::adapter())
        return {};
    // Class and the timeouts are wrapped as quint32 so they go out as D-Bus type u, not as a
    // signed int.
    return {
        {QStringLiteral("Address"), adapterAddress},
        {QStringLiteral("AddressType"), QStringLiteral("public")},
        {QStringLiteral("Name"), adapterName},
        {QStringLiteral("Alias"), m_alias},
        {QStringLiteral("Class"), QVariant::fromValue<quint32>(0x00010c)},
        {QStringLiteral("Powered"), m_powered},
        {QStringLiteral("PowerState"), m_powered ? QStringLiteral("on") : QStringLiteral("off")},
        {QStringLiteral("Discoverable"), m_discoverable},
        {QStringLiteral("DiscoverableTimeout"), QVariant::fromValue<quint32>(m_discoverableTimeout)},
        {QStringLiteral("Pairable"), m_pairable},
        {QStringLiteral("PairableTimeout"), QVariant::fromValue<quint32>(m_pairableTimeout)},
        {QStringLiteral("Discovering"), m_discovering},
        {QStringLiteral("UUIDs"), QStringList{QStringLiteral("00001800-0000-1000-8000-00805f9b34fb"),
                                              QStringLiteral("00001801-0000-1000-8000-00805f9b34fb"),
                                              QStringLiteral("0000180a-0000-1000-8000-00805f9b34fb")}},
        {QStringLiteral("Modalias"), QStringLiteral("usb:v1D6Bp0246d0542")},
        {QStringLiteral("Roles"), QStringList{QStringLiteral("central"), QStringLiteral("peripheral")}},
    };
}

QString AdapterObject::introspection() const
{
    return QLatin1String(adapterXml);
}

// Calls are matched on both member and signature; a known name with the wrong arguments falls to
// the false return like an unknown method, meaning not handled here.
bool AdapterObject::handleCall(const QDBusMessage &call)
{
    const QString member = call.member();
    const QString signature = call.signature();
    if (member == QLatin1String("StartDiscovery") && signature.isEmpty()) {
        startDiscovery(call);
    } else if (member == QLatin1String("StopDiscovery") && signature.isEmpty()) {
        stopDiscovery(call);
    } else if (member == QLatin1String("SetDiscoveryFilter") && signature == QLatin1String("a{sv}")) {
        setDiscoveryFilter(call);
    } else if (member == QLatin1String("GetDiscoveryFilters") && signature.isEmpty()) {
        send(call.createReply(DiscoveryFilter::keys()));
    } else if (member == QLatin1String("RemoveDevice") && signature == QLatin1String("o")) {
        // With no callback set, or when it finds no device at that path, the caller gets
        // DoesNotExist.
        const QString path = call.arguments().at(0).value<QDBusObjectPath>().path();
        if (!removeDevice || !removeDevice(path, call))
            send(BluezErrors::doesNotExist(call));
    } else {
        return false;
    }
    return true;
}

void AdapterObject::startDiscovery(const QDBusMessage &call)
{
    // Every discovery call fails with NotReady while powered off, so no session exists then.
    if (!m_powered) {
        send(BluezErrors::notReady(call));
        return;
    }
    // operator[] may find a session that SetDiscoveryFilter created earlier, so a preset filter
    // applies from the start.
    Session &session = m_sessions[call.service()];
    if (session.discovering) {
        send(BluezErrors::busy(call));
        return;
    }
    session.discovering = true;
    // The reply leaves once the controller scans, before Discovering changes.
    send(call.createReply());
    // When the adapter already discovers, Discovering does not change, so reportingChanged is the
    // only sign that this client's session may add devices.
    if (m_discovering)
        emit reportingChanged();
    updateDiscovering();
}

void AdapterObject::stopDiscovery(const QDBusMessage &call)
{
    if (!m_powered) {
        send(BluezErrors::notReady(call));
        return;
    }
    const auto it = m_sessions.find(call.service());
    // A session that only holds a preset filter counts as not started.
    if (it == m_sessions.end() || !it->discovering) {
        send(BluezErrors::failed(call, QStringLiteral("No discovery started")));
        return;
    }
    // A stopped session forgets its filter as well.
    m_sessions.erase(it);
    send(call.createReply());
    updateDiscovering();
}

void AdapterObject::setDiscoveryFilter(const QDBusMessage &call)
{
    if (!m_powered) {
        send(BluezErrors::notReady(call));
        return;
    }
    // A filter that does not parse is refused before any session changes.
    const std::optional<DiscoveryFilter> filter = DiscoveryFilter::parse(argumentMap(call.arguments().at(0)));
    if (!filter) {
        send(BluezErrors::invalidArguments(call));
        return;
    }
    const auto it = m_sessions.find(call.service());
    // Example: a client that set a filter and never started loses its session entirely; one that
    // is discovering keeps discovering, unfiltered.
    if (filter->isDefault()) {
        // Clearing: a running session keeps going without a filter, a preset one goes.
        if (it != m_sessions.end()) {
            if (it->discovering)
                it->filter.reset();
            else
                m_sessions.erase(it);
        }
    } else {
        // With no session yet, this creates a preset one that holds the filter but is not
        // discovering.
        m_sessions[call.service()].filter = filter;
    }
    send(call.createReply());
    // Emitted whenever the adapter discovers, even if this client's own session is only a preset.
    if (m_discovering)
        emit reportingChanged();
}

void AdapterObject::clientLeft(const QString &uniqueName)
{
    // Only a client that had a session can change Discovering.
    if (m_sessions.remove(uniqueName) > 0)
        updateDiscovering();
}

// Any one discovering session keeps Discovering true.
void AdapterObject::updateDiscovering()
{
    bool any = false;
    for (const Session &session : qAsConst(m_sessions))
        any = any || session.discovering;
    if (any == m_discovering)
        return;
    m_discovering = any;
    propertiesChanged(interfaces::adapter(), {QStringLiteral("Discovering")});
    emit discoveringChanged(m_discovering);
}

void AdapterObject::setProperty(const QDBusMessage &call, const QString &, const QString &name,
                                const QVariant &value)
{
    // The exact type must match, so for example a signed int for DiscoverableTimeout is refused
    // rather than converted.
    const auto typeIs = [&value](int type) { return value.userType() == type; };
    if (name == QLatin1String("Alias") && typeIs(QMetaType::QString)) {
        // Writing an empty alias puts the adapter name back.
        m_alias = value.toString().isEmpty() ? adapterName : value.toString();
    } else if (name == QLatin1String("Powered") && typeIs(QMetaType::Bool)) {
        // Powered is answered first, then setPowered sends its own PropertiesChanged, naming
        // Powered and PowerState, only if the value actually changes.
        send(call.createReply());
        setPowered(value.toBool());
        return;
    } else if (name == QLatin1String("Pairable") && typeIs(QMetaType::Bool)) {
        m_pairable = value.toBool();
    } else if (name == QLatin1String("Discoverable") && typeIs(QMetaType::Bool)) {
        m_discoverable = value.toBool();
    } else if (name == QLatin1String("DiscoverableTimeout") && typeIs(QMetaType::UInt)) {
        m_discoverableTimeout = value.toUInt();
    } else if (name == QLatin1String("PairableTimeout") && typeIs(QMetaType::UInt)) {
        m_pairableTimeout = value.toUInt();
    } else if (QStringList{QStringLiteral("Alias"), QStringLiteral("Powered"), QStringLiteral("Pairable"),
                           QStringLiteral("Discoverable"),
                           QStringLiteral("DiscoverableTimeout"), QStringLiteral("PairableTimeout")}
                   .contains(name)) {
        send(BluezErrors::invalidArguments(call));
        return;
    } else {
        ExportedObject::setProperty(call, interfaces::adapter(), name, value);
        return;
    }
    // Each accepted write reports the property as changed, even when the value is the same.
    send(call.createReply());
    propertiesChanged(interfaces::adapter(), {name});
}

void AdapterObject::setPowered(bool powered)
{
    if (powered == m_powered)
        return;
    m_powered = powered;
    // Power off ends every session, presets included, and updateDiscovering then turns Discovering
    // off if it was on.
    if (!powered)
        m_sessions.clear();
    propertiesChanged(interfaces::adapter(), {QStringLiteral("Powered"), QStringLiteral("PowerState")});
    updateDiscovering();
    emit poweredChanged(powered);
}

} // namespace virtualpen
