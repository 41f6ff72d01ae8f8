/*
 * Serves one GATT characteristic of the pen over D-Bus: ReadValue, WriteValue, AcquireWrite and
 * the notify calls become requests on the link's AttBearer, and the bearer's answers become
 * replies. Each request records the link number it started on. finishRead, finishWrite and
 * finishRegistration ignore answers from any other link, because linkDown has already failed every
 * call in flight. Notification sessions live in a map from client bus name to whether the session
 * is registered on the present link, so they survive a drop and linkUp registers them again. For
 * characteristics the pen does not serve, the finish methods are posted through the event loop
 * instead of the bearer.
 */
#include "virtualpen/dbus/gattcharacteristicobject.h"

#include "virtualpen/dbus/acquiredwrite.h"
#include "virtualpen/dbus/attbearer.h"
#include "virtualpen/dbus/bluezerrors.h"
#include "virtualpen/dbus/dbustypes.h"
#include "virtualpen/dbus/gattlink.h"
#include "virtualpen/dbus/gattoptions.h"
#include "virtualpen/dbus/penactivitylog.h"

#include <QDBusObjectPath>

namespace virtualpen {

namespace {

// Introspection XML returned whole by introspection(). It lists every property, although
// properties() leaves some out depending on the characteristic's flags and on the link.
const char characteristicXml[] =
    "  <interface name=\"org.bluez.GattCharacteristic1\">\n"
    "    <method name=\"ReadValue\"><arg name=\"options\" type=\"a{sv}\" direction=\"in\"/>"
    "<arg name=\"value\" type=\"ay\" direction=\"out\"/></method>\n"
    "    <method name=\"WriteValue\"><arg name=\"value\" type=\"ay\" direction=\"in\"/>"
    "<arg name=\"options\" type=\"a{sv}\" direction=\"in\"/></method>\n"
    "    <method name=\"AcquireWrite\"><arg name=\"options\" type=\"a{sv}\" direction=\"in\"/>"
    "<arg name=\"fd\" type=\"h\" direction=\"out\"/><arg name=\"mtu\" type=\"q\" direction=\"out\"/></method>\n"
    "    <method name=\"StartNotify\"/>\n"
    "    <method name=\"StopNotify\"/>\n"
    "    <property name=\"UUID\" type=\"s\" access=\"read\"/>\n"
    "    <property name=\"Service\" type=\"o\" access=\"read\"/>\n"
    "    <property name=\"Value\" type=\"ay\" access=\"read\"/>\n"
    "    <property name=\"Notifying\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"Flags\" type=\"as\" access=\"read\"/>\n"
    "    <property name=\"WriteAcquired\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"NotifyAcquired\" type=\"b\" access=\"read\"/>\n"
    "    <property name=\"MTU\" type=\"q\" access=\"read\"/>\n"
    "  </interface>\n";

} // namespace

// The object path is the service path plus the handle as four lowercase hex digits: handle 0x000f
// under a service gives ".../char000f".
GattCharacteristicObject::GattCharacteristicObject(ObjectTree &tree, GattLink &link, const QString &servicePath,
                                                   const GattCharacteristicEntry &entry, QObject *parent)
    : ExportedObject(tree, servicePath + QStringLiteral("/char%1").arg(entry.handle, 4, 16, QLatin1Char('0')),
                     parent),
      m_link(link),
      m_entry(entry),
      m_servicePath(servicePath)
{
}

GattCharacteristicObject::~GattCharacteristicObject() = default;

// Scans every session value. An empty map, or one holding only sessions that wait for a link,
// gives false.
bool GattCharacteristicObject::hasRegisteredSession() const
{
    for (bool registered : m_sessions) {
        if (registered)
            return true;
    }
    return false;
}

QStringList GattCharacteristicObject::interfaces() const
{
    return {interfaces::gattCharacteristic()};
}

// Builds the answer to GetAll; any other interface gets an empty map. Properties the
// characteristic cannot have are left out rather than shown as false: Notifying needs notify or
// indicate, WriteAcquired needs write-without-response, and NotifyAcquired, always false, needs
// notify.
QVariantMap GattCharacteristicObject::properties(const QString &interface) const
{
    if (interface != interfaces::gattCharacteristic())
        return {};
    QVariantMap values{
        {QStringLiteral("UUID"), m_entry.info.uuid.toString(QUuid::WithoutBraces)},
        {QStringLiteral("Service"), QVariant::fromValue(QDBusObjectPath(m_servicePath))},
        {QStringLiteral("Value"), m_value},
        {QStringLiteral("Flags"), flags()},
    };
    if (m_entry.info.notify || m_entry.indicate) {
        values.insert(QStringLiteral("Notifying"), m_notifying);
    }
    if (m_entry.info.writeWithoutResponse)
        values.insert(QStringLiteral("WriteAcquired"), m_acquiredWrite != nullptr);
    if (m_entry.info.notify)
        values.insert(QStringLiteral("NotifyAcquired"), false);
    // The ATT MTU belongs to a link, so it exists only while there is one.
    if (m_link.isLinked())
        values.insert(QStringLiteral("MTU"), QVariant::fromValue<quint16>(m_link.mtu()));
    return values;
}

// Flag names in a fixed order, one per supported procedure; a characteristic with read and notify
// gives ["read", "notify"].
QStringList GattCharacteristicObject::flags() const
{
    QStringList names;
    if (m_entry.info.read)
        names << QStringLiteral("read");
    if (m_entry.info.writeWithoutResponse)
        names << QStringLiteral("write-without-response");
    if (m_entry.info.write)
        names << QStringLiteral("write");
    if (m_entry.info.notify)
        names << QStringLiteral("notify");
    if (m_entry.indicate)
        names << QStringLiteral("indicate");
    return names;
}

QString GattCharacteristicObject::introspection() const
{
    return QLatin1String(characteristicXml);
}

// Dispatches on the member name and the exact signature. A known name with a wrong signature
// returns false, so the tree answers it as an unknown method.
bool GattCharacteristicObject::handleCall(const QDBusMessage &call)
{
    const QString member = call.member();
    const QString signature = call.signature();
    if (member == QLatin1String("ReadValue") && signature == QLatin1String("a{sv}"))
        readValue(call);
    else if (member == QLatin1String("WriteValue") && signature == QLatin1String("aya{sv}"))
        writeValue(call);
    else if (member == QLatin1String("StartNotify") && signature.isEmpty())
        startNotify(call);
    else if (member == QLatin1String("StopNotify") && signature.isEmpty())
        stopNotify(call);
    else if (member == QLatin1String("AcquireWrite") && signature == QLatin1String("a{sv}"))
        acquireWrite(call);
    else
        return false;
    return true;
}

void GattCharacteristicObject::readValue(const QDBusMessage &call)
{
    if (!m_link.isLinked()) {
        send(BluezErrors::failed(call, QStringLiteral("Not connected")));
        return;
    }
    // Options are parsed only after the link check, so a bad dictionary on a dropped link is
    // reported as not connected.
    const std::optional<GattOptions> options = GattOptions::parse(call.arguments().at(0));
    if (!options) {
        send(BluezErrors::invalidArguments(call));
        return;
    }
    // A read in progress at the same offset answers every caller at once.
    if (m_read) {
        if (m_read->offset != options->offset) {
            send(BluezErrors::inProgress(call));
            return;
        }
        m_read->calls.append(call);
        return;
    }
    // The first caller opens the pending read, and callers that arrive before the answer join it
    // through the branch above.
    m_read = PendingRead{options->offset, {call}};
    const quint64 link = m_link.linkNumber();
    // A characteristic the pen does not serve is refused through the event loop, so finishRead
    // runs outside this handler just as it does for a bearer answer.
    if (!m_entry.servedByPen) {
        ReadResult refused;
        refused.status = AttStatus::ReadNotPermitted;
        QMetaObject::invokeMethod(this, [this, link, refused] { finishRead(link, refused); }, Qt::QueuedConnection);
        return;
    }
    // The lambda captures the link number now, so an answer that arrives after a drop and a new
    // link is ignored.
    m_link.bearer().read(m_entry.info.uuid, this, [this, link](ReadResult result) { finishRead(link, result); });
}

// Answers every joined caller with one result. The pending read is cleared before any reply is
// sent, so the next ReadValue opens a new request.
void GattCharacteristicObject::finishRead(quint64 link, const ReadResult &result)
{
    if (link != m_link.linkNumber() || !m_read)
        return; // answered when the link dropped
    const PendingRead read = *m_read;
    m_read.reset();
    quint8 attError = BluezErrors::attErrorOf(result.status);
    // The offset is checked against the full value only on success. With a 5-byte value, offset 3
    // returns 2 bytes, offset 5 an empty array, and offset 6 the invalid-offset error.
    if (result.status == AttStatus::Success && read.offset > result.value.size())
        attError = 0x07; // invalid offset
    // Every outcome, error or not, is logged once before the replies.
    m_link.activityLog().read(m_link.deviceName(), m_entry.info.uuid, result.status, result.value);
    if (attError != 0) {
        for (const QDBusMessage &call : read.calls)
            send(BluezErrors::fromAttError(call, attError));
        return;
    }
    // Value keeps only the part from the offset on, and that part is what every caller receives.
    setValue(result.value.mid(read.offset));
    for (const QDBusMessage &call : read.calls)
        send(call.createReply(m_value));
}

// Checks run in a fixed order: link, acquired socket, outstanding request, then options. The first
// check that fails decides the error.
void GattCharacteristicObject::writeValue(const QDBusMessage &call)
{
    if (!m_link.isLinked()) {
        send(BluezErrors::failed(call, QStringLiteral("Not connected")));
        return;
    }
    if (m_acquiredWrite) {
        send(BluezErrors::notPermitted(call, QStringLiteral("Write acquired")));
        return;
    }
    // Any write waits while a write request is outstanding, whatever its type.
    if (m_write) {
        send(BluezErrors::inProgress(call));
        return;
    }
    const QByteArray value = call.arguments().at(0).toByteArray();
    const std::optional<GattOptions> options = GattOptions::parse(call.arguments().at(1));
    if (!options) {
        send(BluezErrors::invalidArguments(call));
        return;
    }
    const QString type = options->type.value_or(QString());
    const bool typed = options->type.has_value();
    // The room for one packet's payload is three less than the MTU: an MTU of 23 leaves 20 bytes.
    const int payloadRoom = m_link.mtu() - 3;

    // The procedure follows the type, or without one the characteristic's properties.
    const bool reliable = typed && type.compare(QLatin1String("reliable"), Qt::CaseInsensitive) == 0;
    // Without a type, a characteristic with write uses a request even if it also has
    // write-without-response. With a type, only the type decides, and an unknown type is neither a
    // request nor a command.
    const bool request = (!typed && m_entry.info.write)
                         || (typed && type.compare(QLatin1String("request"), Qt::CaseInsensitive) == 0);
    // With MTU 23, a 21-byte request, or any request at a nonzero offset, is refused here, yet it
    // is still logged as a write with response.
    if (reliable || (request && (value.size() > payloadRoom || options->offset != 0))) {
        // Long and reliable writes use prepared writes, which the pen's stack refuses.
        m_link.activityLog().write(m_link.deviceName(), m_entry.info.uuid, value, WriteType::WithResponse);
        send(BluezErrors::fromAttError(call, 0x06));
        return;
    }
    if (request) {
        // Only requests occupy m_write; commands never make a later write wait.
        m_write = call;
        m_link.activityLog().write(m_link.deviceName(), m_entry.info.uuid, value, WriteType::WithResponse);
        const quint64 link = m_link.linkNumber();
        if (!m_entry.servedByPen) {
            QMetaObject::invokeMethod(this, [this, link] { finishWrite(link, AttStatus::WriteNotPermitted); },
                                      Qt::QueuedConnection);
            return;
        }
        m_link.bearer().writeRequest(m_entry.info.uuid, value, this,
                                     [this, link](AttStatus status) { finishWrite(link, status); });
        return;
    }
    // A typed call reaches this point only when its type was neither "request" nor "reliable";
    // anything but "command" then ends as NotSupported. A command never accepts a nonzero offset.
    const bool command = typed ? type.compare(QLatin1String("command"), Qt::CaseInsensitive) == 0
                               : m_entry.info.writeWithoutResponse;
    if (!command || options->offset != 0) {
        send(BluezErrors::notSupported(call));
        return;
    }
    // A write command that does not fit one ATT packet cannot even be queued.
    if (value.size() > payloadRoom) {
        send(BluezErrors::failed(call, QStringLiteral("Failed to initiate write")));
        return;
    }
    // Queued is done: the reply does not wait for the air.
    send(call.createReply());
    m_link.activityLog().write(m_link.deviceName(), m_entry.info.uuid, value, WriteType::WithoutResponse);
    // A characteristic the pen does not serve still gets the reply and the log entry; only the
    // bearer call is skipped.
    if (m_entry.servedByPen)
        m_link.bearer().writeCommand(m_entry.info.uuid, value);
}

// Hands the client a socket whose packets become write commands. Only one socket may be held at a
// time, and only on a characteristic with write-without-response.
void GattCharacteristicObject::acquireWrite(const QDBusMessage &call)
{
    if (!m_link.isLinked()) {
        send(BluezErrors::failed(call, QStringLiteral("Not connected")));
        return;
    }
    if (m_acquiredWrite) {
        send(BluezErrors::notPermitted(call, QStringLiteral("Write acquired")));
        return;
    }
    if (!m_entry.info.writeWithoutResponse) {
        send(BluezErrors::notSupported(call));
        return;
    }
    QString error;
    // open reports a failure through error, whose text becomes the Failed message.
    auto acquired = AcquiredWrite::open(&error, this);
    if (!acquired) {
        send(BluezErrors::failed(call, error));
        return;
    }
    // From here the socket stays in m_acquiredWrite until releaseWrite, and WriteAcquired reads
    // true.
    m_acquiredWrite = acquired.release();
    // Each packet the client sends on its end is one write command, as WriteValue makes it.
    connect(m_acquiredWrite, &AcquiredWrite::packet, this, [this](const QByteArray &value) {
        if (!m_link.isLinked() || value.size() > m_link.mtu() - 3)
            return; // too long for one ATT packet: the stack drops it
        m_link.activityLog().write(m_link.deviceName(), m_entry.info.uuid, value, WriteType::WithoutResponse);
        if (m_entry.servedByPen)
            m_link.bearer().writeCommand(m_entry.info.uuid, value);
    });
    connect(m_acquiredWrite, &AcquiredWrite::closedByClient, this, &GattCharacteristicObject::releaseWrite);
    QDBusMessage reply = call.createReply();
    // The reply carries the client end and the current MTU. dropClientEnd comes after send, so the
    // reply has taken the end first.
    reply << QVariant::fromValue(m_acquiredWrite->clientEnd()) << QVariant::fromValue<quint16>(m_link.mtu());
    send(reply);
    m_acquiredWrite->dropClientEnd();
    propertiesChanged(interfaces::gattCharacteristic(), {QStringLiteral("WriteAcquired")});
}

// Uses deleteLater because this slot runs from the socket's own closedByClient signal. Without a
// socket it does nothing, so linkDown can call it every time.
void GattCharacteristicObject::releaseWrite()
{
    if (!m_acquiredWrite)
        return;
    m_acquiredWrite->deleteLater();
    m_acquiredWrite = nullptr;
    propertiesChanged(interfaces::gattCharacteristic(), {QStringLiteral("WriteAcquired")});
}

// A link number that differs, or no outstanding request, means linkDown has already answered the
// call.
void GattCharacteristicObject::finishWrite(quint64 link, AttStatus status)
{
    if (link != m_link.linkNumber() || !m_write)
        return;
    const QDBusMessage call = *m_write;
    m_write.reset();
    if (status == AttStatus::Success)
        send(call.createReply());
    else
        send(BluezErrors::fromAttError(call, BluezErrors::attErrorOf(status)));
}

void GattCharacteristicObject::startNotify(const QDBusMessage &call)
{
    // Only a link that is going down refuses. With no link at all, the session is kept for the
    // next one further below.
    if (m_link.isDisconnecting()) {
        send(BluezErrors::notConnected(call));
        return;
    }
    if (!m_entry.info.notify && !m_entry.indicate) {
        send(BluezErrors::notSupported(call));
        return;
    }
    const QString client = call.service();
    const auto existing = m_sessions.constFind(client);
    if (existing != m_sessions.constEnd()) {
        // One session per client: registered answers success, one awaiting a link InProgress.
        send(existing.value() ? call.createReply() : BluezErrors::inProgress(call));
        return;
    }
    // Without a link the session waits for the next one and the call succeeds now.
    if (!m_link.isLinked()) {
        m_sessions.insert(client, false);
        send(call.createReply());
        return;
    }
    // Computed before this client is inserted: true only when another client's session already has
    // the descriptor written and no write is still in flight.
    const bool alreadyEnabled = hasRegisteredSession() && !m_registering;
    m_sessions.insert(client, true);
    if (alreadyEnabled) {
        send(call.createReply());
        return;
    }
    // Calls wait in m_pendingStarts. While a registration is running they ride on it instead of
    // starting a second descriptor write.
    m_pendingStarts.append(call);
    if (m_registering)
        return;
    m_registering = true;
    const quint64 link = m_link.linkNumber();
    if (!m_entry.servedByPen) {
        QMetaObject::invokeMethod(this, [this, link] { finishRegistration(link, AttStatus::Success); },
                                  Qt::QueuedConnection);
        return;
    }
    m_link.bearer().setNotify(m_entry.info.uuid, true, this,
                              [this, link](AttStatus status) { finishRegistration(link, status); });
}

// Answers every waiting StartNotify with one result. The link check drops answers for a link that
// linkDown has already cleaned up.
void GattCharacteristicObject::finishRegistration(quint64 link, AttStatus status)
{
    if (link != m_link.linkNumber())
        return;
    m_registering = false;
    const QList<QDBusMessage> calls = m_pendingStarts;
    m_pendingStarts.clear();
    if (status != AttStatus::Success) {
        // A refused descriptor write ends every session that waited for it.
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it.value())
                it = m_sessions.erase(it);
            else
                ++it;
        }
        for (const QDBusMessage &call : calls)
            send(BluezErrors::fromAttError(call, BluezErrors::attErrorOf(status)));
        return;
    }
    // On success, Notifying turns true once and stays true until updateNotifying finds no
    // registered session.
    m_link.activityLog().notifications(m_link.deviceName(), m_entry.info.uuid, true);
    if (!m_notifying) {
        m_notifying = true;
        propertiesChanged(interfaces::gattCharacteristic(), {QStringLiteral("Notifying")});
    }
    for (const QDBusMessage &call : calls)
        send(call.createReply());
}

// Ends the caller's session whether it is registered or still waiting; a client without a session
// gets Failed.
void GattCharacteristicObject::stopNotify(const QDBusMessage &call)
{
    if (!m_sessions.contains(call.service())) {
        send(BluezErrors::failed(call, QStringLiteral("No notify session started")));
        return;
    }
    endSession(call.service());
    send(call.createReply());
}

void GattCharacteristicObject::clientLeft(const QString &uniqueName)
{
    if (m_sessions.contains(uniqueName))
        endSession(uniqueName);
}

// Removes a client's session and its waiting StartNotify calls. take yields false for an
// unregistered session, so only the end of the last registered session switches the descriptor
// off, and only on a live link for a characteristic the pen serves. The bearer's answer to that
// write is not awaited.
void GattCharacteristicObject::endSession(const QString &client)
{
    const bool wasRegistered = m_sessions.take(client);
    for (int i = m_pendingStarts.size() - 1; i >= 0; --i) {
        if (m_pendingStarts.at(i).service() == client)
            m_pendingStarts.removeAt(i);
    }
    if (wasRegistered && !hasRegisteredSession() && m_link.isLinked() && m_entry.servedByPen) {
        m_link.bearer().setNotify(m_entry.info.uuid, false, this, {});
        m_link.activityLog().notifications(m_link.deviceName(), m_entry.info.uuid, false);
    }
    updateNotifying();
}

// Clears Notifying only when no registered session is left; sessions waiting for a link do not
// keep it true.
void GattCharacteristicObject::updateNotifying()
{
    if (!m_notifying || hasRegisteredSession())
        return;
    m_notifying = false;
    propertiesChanged(interfaces::gattCharacteristic(), {QStringLiteral("Notifying")});
}

// Every kept session is marked registered before the descriptor write, so a StartNotify arriving
// meanwhile joins the pending registration.
void GattCharacteristicObject::linkUp()
{
    // Sessions made or kept without a link are registered again on the new one.
    if (m_sessions.isEmpty())
        return;
    for (bool &registered : m_sessions)
        registered = true;
    m_registering = true;
    const quint64 link = m_link.linkNumber();
    if (!m_entry.servedByPen) {
        QMetaObject::invokeMethod(this, [this, link] { finishRegistration(link, AttStatus::Success); },
                                  Qt::QueuedConnection);
        return;
    }
    m_link.bearer().setNotify(m_entry.info.uuid, true, this,
                              [this, link](AttStatus status) { finishRegistration(link, status); });
}

// Fails everything in flight with one error and clears the pending state, so a later finish call
// for the old link finds nothing to answer.
void GattCharacteristicObject::linkDown()
{
    // Requests in flight fail as the ATT layer fails them on disconnection.
    const quint8 lost = BluezErrors::attUnlikelyError;
    if (m_read) {
        for (const QDBusMessage &call : qAsConst(m_read->calls))
            send(BluezErrors::fromAttError(call, lost));
        m_read.reset();
    }
    if (m_write) {
        send(BluezErrors::fromAttError(*m_write, lost));
        m_write.reset();
    }
    for (const QDBusMessage &call : qAsConst(m_pendingStarts))
        send(BluezErrors::fromAttError(call, lost));
    m_pendingStarts.clear();
    m_registering = false;
    // An acquired socket is shut down with the link: its client sees the hang-up.
    releaseWrite();
    // Sessions stay, unregistered; Notifying keeps its value until a session ends.
    for (bool &registered : m_sessions)
        registered = false;
}

// Clients see a notification only as a PropertiesChanged of Value.
void GattCharacteristicObject::notification(const QByteArray &value)
{
    if (!hasRegisteredSession())
        return; // nobody subscribed on this link: the stack drops it
    m_link.activityLog().notification(m_link.deviceName(), m_entry.info.uuid, value);
    setValue(value);
}

void GattCharacteristicObject::setValue(const QByteArray &value)
{
    m_value = value;
    // Emitted even when the value is the same, so that every notification reaches clients.
    propertiesChanged(interfaces::gattCharacteristic(), {QStringLiteral("Value")});
}

} // namespace virtualpen
