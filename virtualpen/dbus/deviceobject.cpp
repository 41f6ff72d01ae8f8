/*
 * Models one org.bluez.Device1 object for the virtual pen. It answers Connect, Disconnect, Pair
 * and property writes from the bus, and moves between states through five single-shot timers.
 * Connect waits until the pen advertises. The link timer then sets Connected, and the resolve
 * timer asks the pen for its services on the first link and exports service, characteristic and
 * descriptor objects under the device path. Each link change bumps a link number, so callbacks
 * queued for an older link do nothing. A temporary device that is unlinked and out of view is
 * removed when its countdown ends, and a removal request waits for the link to drop.
 */
#include "virtualpen/dbus/deviceobject.h"

#include "virtualpen/dbus/adapterobject.h"
#include "virtualpen/dbus/attbearer.h"
#include "virtualpen/dbus/bluezerrors.h"
#include "virtualpen/dbus/dbustypes.h"
#include "virtualpen/dbus/gattcharacteristicobject.h"
#include "virtualpen/dbus/gattdescriptorobject.h"
#include "virtualpen/dbus/gattserviceobject.h"
#include "virtualpen/dbus/gatttable.h"
#include "virtualpen/dbus/objecttree.h"
#include "virtualpen/dbus/penactivitylog.h"
#include "virtualpen/virtualpen.h"

#include <QDBusObjectPath>

#include <cstdlib>

namespace virtualpen {

namespace {

// bluetoothd reports a new signal strength only when it moved by this much.
constexpr int rssiThreshold = 8;

// Introspection fragment for Device1 only; Name and RSSI are declared here even though
// properties() leaves them out while they are unknown.
const char deviceXml[] =
    "  <interface name=\"org.bluez.Device1\">\n"
    "    <method name=\"Disconnect\"/>\n"
    "    <method name=\"Connect\"/>\n"
    "    <method name=\"Pair\"/>\n"
    "    <method name=\"CancelPairing\"/>\n"
    "    <property name=\"Address\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"AddressType\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Name\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Alias\" type=\"s\" access=\"readwrite\"/>\n"
    "    <property name=\"Paired\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"Trusted\" type=\"b\" access=\"readwrite\"/>\n"
    "    <property name=\"Blocked\" type=\"b\" access=\"readwrite\"/>\n"
    "    <property name=\"LegacyPairing\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"RSSI\" type=\"n\" access=\"read\"/>\n"
    "    <property name=\"Connected\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"UUIDs\" type=\"as\" access=\"read\"/>\n"
    "    <property name=\"Adapter\" type=\"o\" access=\"read\"/>\n"
    "    <property name=\"ServicesResolved\" type=\"b\" access=\"read\"/>\n"
    "  </interface>\n";

// Dashed form without braces, the text used in the UUIDs property list.
QString uuidText(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces);
}

} // namespace

// Trusted starts equal to the paired state, and the UUIDs property starts from the advertised list
// until exportGatt replaces it.
DeviceObject::DeviceObject(ObjectTree &tree, AdapterObject &adapter, std::shared_ptr<VirtualPen> pen,
                           PenActivityLog &log, const Identity &identity, const DeviceTimings &timings,
                           QObject *parent)
    : ExportedObject(tree, pathFor(identity.address), parent),
      m_adapter(adapter),
      m_pen(std::move(pen)),
      m_log(log),
      m_identity(identity),
      m_timings(timings),
      m_bearer(std::make_unique<AttBearer>(m_pen, identity.address)),
      m_trusted(identity.paired),
      m_rssi(identity.rssi),
      m_uuids(identity.advertisedUuids)
{
    // Every timer fires once per start; each state change starts only the timer it needs.
    for (QTimer *timer : {&m_linkTimer, &m_resolveTimer, &m_disconnectTimer, &m_connectTimeout, &m_temporaryTimer})
        timer->setSingleShot(true);
    connect(&m_linkTimer, &QTimer::timeout, this, &DeviceObject::establishLink);
    connect(&m_resolveTimer, &QTimer::timeout, this, &DeviceObject::resolveServices);
    connect(&m_disconnectTimer, &QTimer::timeout, this,
            [this] { dropLink(QStringLiteral("disconnected on request")); });
    connect(&m_connectTimeout, &QTimer::timeout, this,
            [this] { failConnect(QStringLiteral("Software caused connection abort")); });
    connect(&m_temporaryTimer, &QTimer::timeout, this, &DeviceObject::removalDue);
    // A new temporary device that is neither linked nor in view starts its forget countdown at
    // once.
    updateTemporaryTimer();
}

DeviceObject::~DeviceObject()
{
    // The bearer's threads report to the GATT objects, so they stop first.
    m_bearer.reset();
}

// Formats the low 48 bits as six upper-case hex pairs, most significant first: 0x112233445566
// gives "11:22:33:44:55:66", and any higher bits are dropped.
QString DeviceObject::addressText(quint64 address)
{
    QStringList bytes;
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes << QStringLiteral("%1").arg((address >> shift) & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
    return bytes.join(QLatin1Char(':'));
}

QString DeviceObject::pathFor(quint64 address)
{
    // Address 0x112233445566 gives the adapter path followed by "/dev_11_22_33_44_55_66".
    return AdapterObject::defaultPath() + QStringLiteral("/dev_") + addressText(address).replace(QLatin1Char(':'), QLatin1Char('_'));
}

QString DeviceObject::deviceName() const
{
    // Alias followed by the address; used in activity log lines.
    return QStringLiteral("%1 %2").arg(alias(), addressText(m_identity.address));
}

// A user-set alias wins, then the advertised name, and otherwise the address with dashes, such as
// "11-22-33-44-55-66".
QString DeviceObject::alias() const
{
    if (!m_alias.isEmpty())
        return m_alias;
    if (!m_identity.name.isEmpty())
        return m_identity.name;
    return addressText(m_identity.address).replace(QLatin1Char(':'), QLatin1Char('-'));
}

QStringList DeviceObject::interfaces() const
{
    return {interfaces::device()};
}

QVariantMap DeviceObject::properties(const QString &interface) const
{
    // Only Device1 has properties here; any other interface yields an empty map.
    if (interface != interfaces::device())
        return {};
    // AddressType is always random, and Blocked and LegacyPairing are always false. Connected
    // follows the link, not a pending Connect.
    QVariantMap values{
        {QStringLiteral("Address"), addressText(m_identity.address)},
        {QStringLiteral("AddressType"), QStringLiteral("random")},
        {QStringLiteral("Alias"), alias()},
        {QStringLiteral("Paired"), m_identity.paired},
        {QStringLiteral("Trusted"), m_trusted},
        {QStringLiteral("Blocked"), false},
        {QStringLiteral("LegacyPairing"), false},
        {QStringLiteral("Connected"), m_linked},
        {QStringLiteral("UUIDs"), m_uuids},
        {QStringLiteral("Adapter"), QVariant::fromValue(QDBusObjectPath(AdapterObject::defaultPath()))},
        {QStringLiteral("ServicesResolved"), m_servicesResolved},
    };
    // Name and RSSI are present only once known; clearRssi removes RSSI by invalidating it.
    if (!m_identity.name.isEmpty())
        values.insert(QStringLiteral("Name"), m_identity.name);
    if (m_rssi)
        values.insert(QStringLiteral("RSSI"), QVariant::fromValue<qint16>(*m_rssi));
    return values;
}

QString DeviceObject::introspection() const
{
    return QLatin1String(deviceXml);
}

// Every Device1 method here takes no arguments, so a call with any signature returns false, as an
// unknown member does, and is left to the caller.
bool DeviceObject::handleCall(const QDBusMessage &call)
{
    if (!call.signature().isEmpty())
        return false;
    const QString member = call.member();
    if (member == QLatin1String("Connect")) {
        connectCall(call);
    } else if (member == QLatin1String("Disconnect")) {
        disconnectCall(call);
    } else if (member == QLatin1String("Pair")) {
        // The pen pairs only through the desktop's own settings; its bootloader never bonds.
        if (m_identity.paired)
            send(call.createErrorReply(QStringLiteral("org.bluez.Error.AlreadyExists"), QStringLiteral("Already Exists")));
        else
            send(call.createErrorReply(QStringLiteral("org.bluez.Error.AuthenticationFailed"),
                                       QStringLiteral("Authentication Failed")));
    } else if (member == QLatin1String("CancelPairing")) {
        // No pairing ever starts, so there is never one to cancel.
        send(BluezErrors::doesNotExist(call));
    } else {
        return false;
    }
    return true;
}

// Alias accepts a string and Trusted a bool. Blocked accepts only false, which changes nothing but
// still gets a reply and a change signal. A wrong type for any of these three gets
// InvalidArguments, and any other name goes to the base class, which answers read-only.
void DeviceObject::setProperty(const QDBusMessage &call, const QString &interface, const QString &name,
                               const QVariant &value)
{
    const bool isString = value.userType() == QMetaType::QString;
    const bool isBool = value.userType() == QMetaType::Bool;
    // An empty string clears the alias, so alias() falls back to the name or the address.
    if (name == QLatin1String("Alias") && isString) {
        m_alias = value.toString();
    } else if (name == QLatin1String("Trusted") && isBool) {
        m_trusted = value.toBool();
    } else if (name == QLatin1String("Blocked") && isBool && !value.toBool()) {
        // nothing to unblock
    } else if (name == QLatin1String("Alias") || name == QLatin1String("Trusted") || name == QLatin1String("Blocked")) {
        send(BluezErrors::invalidArguments(call));
        return;
    } else {
        ExportedObject::setProperty(call, interface, name, value);
        return;
    }
    // The reply goes out before the signal; propertiesChanged reads the new value back through
    // properties().
    send(call.createReply());
    propertiesChanged(interfaces::device(), {name});
}

// An already linked device replies at once. A second Connect while one is pending gets InProgress,
// and an unpowered adapter gets NotReady.
void DeviceObject::connectCall(const QDBusMessage &call)
{
    if (m_linked) {
        send(call.createReply());
        return;
    }
    if (m_connectCall) {
        send(BluezErrors::inProgress(call));
        return;
    }
    if (!m_adapter.isPowered()) {
        send(BluezErrors::notReady(call));
        return;
    }
    // A device the user connects to is remembered, paired or not.
    m_identity.temporary = false;
    // Clears any earlier removal request, so a later link drop keeps the device.
    m_removalRequested = false;
    updateTemporaryTimer();
    m_connectCall = call;
    // If the pen never advertises, this timeout fails the call with a connection abort;
    // establishLink stops it.
    m_connectTimeout.start(m_timings.connectTimeoutMs);
    // Without advertising the link timer is not started; setAdvertising(true) starts it later for
    // the pending call.
    if (m_advertising)
        m_linkTimer.start(m_timings.connectMs);
}

// A pending Connect is failed as Cancelled first. When unlinked the call is answered at once. When
// linked it is queued and answered by dropLink after the disconnect timer; later calls join the
// queue without restarting the timer, so they all get replies together after disconnectMs (2000 by
// default).
void DeviceObject::disconnectCall(const QDBusMessage &call)
{
    if (m_connectCall)
        failConnect(QStringLiteral("Cancelled"));
    if (!m_linked) {
        send(call.createReply());
        return;
    }
    m_disconnectCalls.append(call);
    if (!m_disconnectTimer.isActive())
        m_disconnectTimer.start(m_timings.disconnectMs);
}

// Stops both timers even with no pending call, so callers such as adapterPoweredOff can use it
// unconditionally.
void DeviceObject::failConnect(const QString &text)
{
    m_linkTimer.stop();
    m_connectTimeout.stop();
    if (!m_connectCall)
        return;
    send(BluezErrors::failed(*m_connectCall, text));
    m_connectCall.reset();
}

void DeviceObject::setAdvertising(bool advertising, const QString &why)
{
    m_advertising = advertising;
    // Advertising resumes a Connect that was waiting, unless the link timer is already counting.
    if (advertising) {
        if (m_connectCall && !m_linked && !m_linkTimer.isActive())
            m_linkTimer.start(m_timings.connectMs);
        return;
    }
    // Stopping advertising cancels a link that is still being set up.
    m_linkTimer.stop();
    if (!m_linked)
        return;
    // Answers the pen gave before it went still reach their callers; the rest fail with the link.
    const quint64 link = m_linkNumber;
    // An empty reason is logged as "link lost".
    const QString reason = why.isEmpty() ? QStringLiteral("link lost") : why;
    // The captured link number turns the callback into a no-op if this link already dropped or a
    // new one came up in the meantime.
    m_bearer->afterRequests(this, [this, link, reason] {
        if (link == m_linkNumber)
            dropLink(reason);
    });
}

void DeviceObject::establishLink()
{
    // The link timer may fire after advertising stopped or the link came up another way; either
    // case is ignored.
    if (!m_advertising || m_linked)
        return;
    m_connectTimeout.stop();
    // Bumping the link number marks anything tagged with the previous number as stale.
    ++m_linkNumber;
    m_bearer->newLink();
    m_linked = true;
    // A linked device no longer counts as in view, and because it is linked, updateTemporaryTimer
    // stops any countdown.
    m_inView = false;
    updateTemporaryTimer();
    propertiesChanged(interfaces::device(), {QStringLiteral("Connected")});
    if (m_connectCall) {
        send(m_connectCall->createReply());
        m_connectCall.reset();
    }
    m_log.device(deviceName(), QStringLiteral("connected"));
    // Characteristics exported on an earlier link are told the link is back.
    for (GattCharacteristicObject *characteristic : qAsConst(m_characteristics))
        characteristic->linkUp();
    // On the first link discovery takes discoveryMs, which is 16 connection intervals; once GATT
    // objects exist it takes cachedDiscoveryMs, which is 2. With a 30 ms interval that is 480 ms
    // against 60 ms.
    m_resolveTimer.start(m_gattObjects.isEmpty() ? m_timings.discoveryMs : m_timings.cachedDiscoveryMs);
}

void DeviceObject::resolveServices()
{
    if (!m_linked)
        return;
    // The pen is asked only while nothing is exported; a null result drops the link instead of
    // resolving.
    if (m_gattObjects.isEmpty()) {
        const std::optional<QVector<ServiceInfo>> services = m_pen->services(m_identity.address);
        if (!services) {
            dropLink(QStringLiteral("link lost during service discovery"));
            return;
        }
        exportGatt(*services);
    }
    m_servicesResolved = true;
    propertiesChanged(interfaces::device(), {QStringLiteral("ServicesResolved")});
}

// Builds the attribute table from the pen's services. Each service is exported under the device
// path, each characteristic under its service, and a descriptor for each characteristic that has a
// nonzero CCCD handle.
void DeviceObject::exportGatt(const QVector<ServiceInfo> &services)
{
    const QVector<GattServiceEntry> table = GattTable::build(services);
    // Generic Access is always in the list, though no service object is made for it here.
    QStringList uuids{uuidText(GattTable::genericAccess())};
    for (const GattServiceEntry &serviceEntry : table) {
        auto *service = new GattServiceObject(tree(), path(), serviceEntry.handle, serviceEntry.uuid, this);
        tree().add(service);
        // m_gattObjects keeps parents before their children; unexport walks it backwards.
        m_gattObjects.append(service);
        uuids << uuidText(serviceEntry.uuid);
        for (const GattCharacteristicEntry &entry : serviceEntry.characteristics) {
            auto *characteristic = new GattCharacteristicObject(tree(), *this, service->path(), entry, this);
            tree().add(characteristic);
            m_gattObjects.append(characteristic);
            m_characteristics.append(characteristic);
            // A zero handle means the characteristic has no CCCD, so no descriptor object is made.
            if (entry.cccdHandle == 0)
                continue;
            auto *descriptor = new GattDescriptorObject(tree(), *this, *characteristic, entry.cccdHandle, this);
            tree().add(descriptor);
            m_gattObjects.append(descriptor);
        }
    }
    // Sorted so the comparison with the previous list ignores table order; the signal goes out
    // only on a real difference.
    uuids.sort();
    if (uuids != m_uuids) {
        m_uuids = uuids;
        propertiesChanged(interfaces::device(), {QStringLiteral("UUIDs")});
    }
}

// The timers stop even when unlinked, which cancels a link or discovery still pending. When
// linked, the characteristics go down and ServicesResolved clears before Connected turns false;
// queued Disconnect and RemoveDevice calls are answered after that.
void DeviceObject::dropLink(const QString &why)
{
    m_linkTimer.stop();
    m_resolveTimer.stop();
    m_disconnectTimer.stop();
    if (!m_linked)
        return;
    // Makes callbacks of the dropped link stale, just as establishLink does for a new one.
    ++m_linkNumber;
    m_bearer->newLink();
    for (GattCharacteristicObject *characteristic : qAsConst(m_characteristics))
        characteristic->linkDown();
    if (m_servicesResolved) {
        m_servicesResolved = false;
        propertiesChanged(interfaces::device(), {QStringLiteral("ServicesResolved")});
    }
    m_linked = false;
    propertiesChanged(interfaces::device(), {QStringLiteral("Connected")});
    m_log.device(deviceName(), QStringLiteral("disconnected (%1)").arg(why));
    // The queue is copied and emptied before any reply is sent.
    const QList<QDBusMessage> calls = m_disconnectCalls;
    m_disconnectCalls.clear();
    for (const QDBusMessage &call : calls)
        send(call.createReply());
    // A temporary device goes with its link.
    if (m_identity.temporary || m_removalRequested) {
        // Returns right after the signal, without restarting the countdown.
        emit removalDue();
        return;
    }
    updateTemporaryTimer();
}

void DeviceObject::setInView(bool inView)
{
    m_inView = inView;
    updateTemporaryTimer();
}

// The countdown runs only for a temporary device that is neither linked nor in view. A running
// countdown is not restarted, so repeated calls keep the first deadline. The timeout is
// temporaryTimeoutSeconds × 1000 from forLink, or 30000 ms by default.
void DeviceObject::updateTemporaryTimer()
{
    const bool runs = m_identity.temporary && !m_linked && !m_inView;
    if (!runs)
        m_temporaryTimer.stop();
    else if (!m_temporaryTimer.isActive())
        m_temporaryTimer.start(m_timings.temporaryTimeoutMs);
}

// A new non-empty name updates Name, and also Alias while no user alias hides it. RSSI is updated
// only when first heard or moved by at least 8. For example, from -60 a reading of -67 is neither
// stored nor signalled, while -68 is stored.
void DeviceObject::sighted(qint16 rssi, const QString &name)
{
    QStringList changed;
    if (!name.isEmpty() && name != m_identity.name) {
        m_identity.name = name;
        changed << QStringLiteral("Name");
        if (m_alias.isEmpty())
            changed << QStringLiteral("Alias");
    }
    if (!m_rssi || std::abs(*m_rssi - rssi) >= rssiThreshold) {
        m_rssi = rssi;
        changed << QStringLiteral("RSSI");
    }
    propertiesChanged(interfaces::device(), changed);
}

// RSSI is invalidated rather than sent, because properties() now leaves it out.
void DeviceObject::clearRssi()
{
    if (!m_rssi)
        return;
    m_rssi.reset();
    propertiesChanged(interfaces::device(), {}, {QStringLiteral("RSSI")});
}

// Ignored while unlinked. Otherwise the value goes to every characteristic with that UUID that is
// marked as served by the pen.
void DeviceObject::notification(const QUuid &characteristic, const QByteArray &value)
{
    if (!m_linked)
        return;
    for (GattCharacteristicObject *object : qAsConst(m_characteristics)) {
        if (object->entry().info.uuid == characteristic && object->entry().servedByPen)
            object->notification(value);
    }
}

// Marks the device temporary and requested for removal. When unlinked it replies and asks for
// removal at once; when linked it queues the reply as Disconnect does, and dropLink emits
// removalDue after the disconnect timer.
void DeviceObject::removeOnRequest(const QDBusMessage &call)
{
    m_identity.temporary = true;
    m_removalRequested = true;
    if (m_connectCall)
        failConnect(QStringLiteral("Cancelled"));
    if (!m_linked) {
        send(call.createReply());
        emit removalDue();
        return;
    }
    m_disconnectCalls.append(call);
    if (!m_disconnectTimer.isActive())
        m_disconnectTimer.start(m_timings.disconnectMs);
}

// A pending Connect is failed first, so its caller gets an error rather than waiting for the
// timeout.
void DeviceObject::adapterPoweredOff()
{
    failConnect(QStringLiteral("Software caused connection abort"));
    dropLink(QStringLiteral("adapter powered off"));
}

void DeviceObject::unexport()
{
    // Descriptors and characteristics go before their service, the device last.
    for (int i = m_gattObjects.size() - 1; i >= 0; --i)
        tree().remove(m_gattObjects.at(i));
    tree().remove(this);
}

} // namespace virtualpen
