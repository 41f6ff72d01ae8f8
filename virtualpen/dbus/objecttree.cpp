/*
 * Serves every object path under "/" from one virtual object. handleMessage takes each method call
 * and notes it in the timing record when one is set. dispatch then routes the call to Introspect,
 * to GetManagedObjects on "/", to the Properties methods, or to the object's own handleCall, and
 * falls back to an UnknownMethod error. add and remove keep objects in a path-sorted map and emit
 * InterfacesAdded and InterfacesRemoved. Every reply and signal leaves through send, and a service
 * watcher tells every object when a caller's bus name leaves the bus.
 */
#include "virtualpen/dbus/objecttree.h"

#include "virtualpen/dbus/bluezerrors.h"
#include "virtualpen/dbus/bustimingrecord.h"
#include "virtualpen/dbus/dbustypes.h"
#include "virtualpen/dbus/exportedobject.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSet>

namespace virtualpen {

namespace {

const char introspectableXml[] =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
    "  </interface>\n";

const char propertiesXml[] =
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"out\"/></method>\n"
    "    <method name=\"Set\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"in\"/></method>\n"
    "    <method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/></method>\n"
    "    <signal name=\"PropertiesChanged\"><arg name=\"interface\" type=\"s\"/>"
    "<arg name=\"changed_properties\" type=\"a{sv}\"/><arg name=\"invalidated_properties\" type=\"as\"/></signal>\n"
    "  </interface>\n";

const char objectManagerXml[] =
    "  <interface name=\"org.freedesktop.DBus.ObjectManager\">\n"
    "    <method name=\"GetManagedObjects\"><arg name=\"objects\" type=\"a{oa{sa{sv}}}\" direction=\"out\"/></method>\n"
    "    <signal name=\"InterfacesAdded\"><arg name=\"object\" type=\"o\"/>"
    "<arg name=\"interfaces\" type=\"a{sa{sv}}\"/></signal>\n"
    "    <signal name=\"InterfacesRemoved\"><arg name=\"object\" type=\"o\"/>"
    "<arg name=\"interfaces\" type=\"as\"/></signal>\n"
    "  </interface>\n";

const QString rootPath = QStringLiteral("/");

} // namespace

// The watcher only reports unregistrations and starts empty; watchSender adds each caller on its
// first call.
ObjectTree::ObjectTree(QDBusConnection connection, QObject *parent)
    : QDBusVirtualObject(parent), m_connection(std::move(connection))
{
    registerDbusTypes();
    m_clients = new QDBusServiceWatcher(this);
    m_clients->setConnection(m_connection);
    m_clients->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(m_clients, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString &name) {
        // The name leaves the watch list, so a later caller with the same name is added afresh by
        // watchSender.
        m_clients->removeWatchedService(name);
        // Objects may go while their sessions end, so walk a snapshot of the paths.
        const QStringList paths = m_objects.keys();
        for (const QString &path : paths) {
            // value() gives null for a path that an earlier clientLeft call in this loop removed,
            // so that object is skipped.
            if (ExportedObject *object = m_objects.value(path))
                object->clientLeft(name);
        }
    });
}

ObjectTree::~ObjectTree()
{
    // UnregisterTree drops the whole subtree that registerOnBus registered at "/".
    m_connection.unregisterObject(rootPath, QDBusConnection::UnregisterTree);
}

bool ObjectTree::registerOnBus()
{
    // SubPath sends every path below "/" to handleMessage and introspect, so single objects need
    // no registration of their own.
    return m_connection.registerVirtualObject(rootPath, this, QDBusConnection::SubPath);
}

void ObjectTree::add(ExportedObject *object)
{
    // A second object with the same path replaces the first in the map.
    m_objects.insert(object->path(), object);
    QDBusMessage signal = QDBusMessage::createSignal(rootPath, interfaces::objectManager(),
                                                     QStringLiteral("InterfacesAdded"));
    signal << QVariant::fromValue(QDBusObjectPath(object->path()))
           << QVariant::fromValue(InterfaceProperties(allInterfaces(object)));
    send(signal);
}

void ObjectTree::remove(ExportedObject *object)
{
    // Only the object that currently holds its path is removed; a replaced or already removed
    // object emits nothing.
    if (m_objects.value(object->path()) != object)
        return;
    // These names match the keys that allInterfaces gives this object in InterfacesAdded and
    // GetManagedObjects.
    const QStringList removed = QStringList{interfaces::introspectable(), interfaces::properties()}
                                + object->interfaces();
    m_objects.remove(object->path());
    QDBusMessage signal = QDBusMessage::createSignal(rootPath, interfaces::objectManager(),
                                                     QStringLiteral("InterfacesRemoved"));
    signal << QVariant::fromValue(QDBusObjectPath(object->path())) << removed;
    send(signal);
}

void ObjectTree::send(const QDBusMessage &message) const
{
    // Replies and errors always go straight out; only signals are noted, and only when a record is
    // set.
    if (!m_record || message.type() != QDBusMessage::SignalMessage) {
        m_connection.send(message);
        return;
    }
    // Stamped as it is handed to the bus, noted once it is on its way.
    const qint64 emittedAt = m_record->now();
    m_connection.send(message);
    m_record->note(emittedAt, message);
}

void ObjectTree::emitPropertiesChanged(const QString &path, const QString &interface,
                                       const QVariantMap &changed, const QStringList &invalidated) const
{
    // A change with nothing changed and nothing invalidated sends no signal.
    if (changed.isEmpty() && invalidated.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(path, interfaces::properties(),
                                                     QStringLiteral("PropertiesChanged"));
    signal << interface << changed << invalidated;
    send(signal);
}

QString ObjectTree::introspect(const QString &path) const
{
    QString xml;
    // ObjectManager is listed only on "/", the one path where dispatch answers GetManagedObjects.
    if (path == rootPath)
        xml += QLatin1String(objectManagerXml);
    if (ExportedObject *object = m_objects.value(path)) {
        xml += QLatin1String(introspectableXml);
        xml += QLatin1String(propertiesXml);
        xml += object->introspection();
    }
    // Child nodes: the next path element of every object below this path.
    const QString prefix = path == rootPath ? rootPath : path + QLatin1Char('/');
    QSet<QString> seen;
    // The map is sorted, so the keys that start with the prefix are contiguous from lowerBound on,
    // and the loop stops at the first key that does not match.
    for (auto it = m_objects.lowerBound(prefix); it != m_objects.end() && it.key().startsWith(prefix); ++it) {
        const QString child = it.key().mid(prefix.size()).section(QLatin1Char('/'), 0, 0);
        // The root object itself ("/" under prefix "/") yields an empty name and is skipped;
        // several objects under one child list that child once.
        if (child.isEmpty() || seen.contains(child))
            continue;
        seen.insert(child);
        xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(child);
    }
    return xml;
}

bool ObjectTree::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    // Returning false leaves signals and other non-call messages to Qt's default handling.
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    // Stamped as it arrives and noted before what serving it sends, so the lines keep the order
    // of their stamps.
    if (m_record)
        m_record->note(m_record->now(), message);
    // Returning true tells Qt the call was taken, so Qt adds no error reply of its own.
    dispatch(message);
    return true;
}

void ObjectTree::dispatch(const QDBusMessage &message)
{
    // The sender is watched before routing, so objects hear of it leaving even when its call
    // fails.
    watchSender(message);
    const QString interface = message.interface();
    const QString member = message.member();
    ExportedObject *object = m_objects.value(message.path());

    // Introspect is answered on any path, even one with no object, so tools can walk down the
    // tree; an Introspect call with arguments falls through to UnknownMethod.
    if (interface == interfaces::introspectable() && member == QLatin1String("Introspect")
        && message.signature().isEmpty()) {
        const QString xml = QStringLiteral(
                                "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                                "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n")
                            + introspect(message.path()) + QStringLiteral("</node>\n");
        send(message.createReply(xml));
        return;
    }
    if (message.path() == rootPath && interface == interfaces::objectManager()
        && member == QLatin1String("GetManagedObjects") && message.signature().isEmpty()) {
        answerObjectManager(message);
        return;
    }
    // Properties calls are handled here for any exported object, whatever interfaces the object
    // itself lists.
    if (object && interface == interfaces::properties()) {
        answerProperties(message, object);
        return;
    }
    // Calls on paths with no object, on interfaces the object does not list, or that handleCall
    // declines all end in UnknownMethod.
    if (object && object->interfaces().contains(interface) && object->handleCall(message))
        return;
    send(BluezErrors::unknownMethod(message));
}

void ObjectTree::watchSender(const QDBusMessage &message)
{
    const QString sender = message.service();
    // Checking the watch list first keeps a name from being added twice.
    if (!sender.isEmpty() && !m_clients->watchedServices().contains(sender))
        m_clients->addWatchedService(sender);
}

void ObjectTree::answerObjectManager(const QDBusMessage &message) const
{
    ManagedObjects objects;
    // The map iterates in path order, so the reply lists objects sorted by path.
    for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it)
        objects.insert(QDBusObjectPath(it.key()), allInterfaces(it.value()));
    send(message.createReply(QVariant::fromValue(objects)));
}

void ObjectTree::answerProperties(const QDBusMessage &message, ExportedObject *object) const
{
    const QString member = message.member();
    const QString signature = message.signature();
    const QVariantList args = message.arguments();
    // The exact signature check guarantees the arguments that args.at() reads below; a Get with
    // other argument types ends in UnknownMethod.
    if (member == QLatin1String("Get") && signature == QLatin1String("ss")) {
        const QString interface = args.at(0).toString();
        const QString name = args.at(1).toString();
        if (!object->interfaces().contains(interface)) {
            send(BluezErrors::noSuchInterface(message, interface));
            return;
        }
        const QVariantMap values = object->properties(interface);
        if (!values.contains(name)) {
            send(BluezErrors::noSuchProperty(message, name));
            return;
        }
        // The value is wrapped in QDBusVariant so the reply carries the "v" that Get declares.
        send(message.createReply(QVariant::fromValue(QDBusVariant(values.value(name)))));
        return;
    }
    if (member == QLatin1String("GetAll") && signature == QLatin1String("s")) {
        const QString interface = args.at(0).toString();
        if (!object->interfaces().contains(interface)) {
            send(BluezErrors::noSuchInterface(message, interface));
            return;
        }
        send(message.createReply(object->properties(interface)));
        return;
    }
    if (member == QLatin1String("Set") && signature == QLatin1String("ssv")) {
        const QString interface = args.at(0).toString();
        const QString name = args.at(1).toString();
        if (!object->interfaces().contains(interface)) {
            send(BluezErrors::noSuchInterface(message, interface));
            return;
        }
        // Only the name is checked here; nothing is sent after setProperty, which is handed the
        // call message itself.
        if (!object->properties(interface).contains(name)) {
            send(BluezErrors::noSuchProperty(message, name));
            return;
        }
        // The third argument arrives as a QDBusVariant for the "v" type, and its inner value is
        // passed on.
        object->setProperty(message, interface, name, args.at(2).value<QDBusVariant>().variant());
        return;
    }
    send(BluezErrors::unknownMethod(message));
}

QMap<QString, QVariantMap> ObjectTree::allInterfaces(ExportedObject *object) const
{
    QMap<QString, QVariantMap> all;
    // bluetoothd's helper lists the standard interfaces of every object too, without properties.
    all.insert(interfaces::introspectable(), {});
    all.insert(interfaces::properties(), {});
    // An object that lists a standard interface itself replaces the empty map inserted above.
    for (const QString &interface : object->interfaces())
        all.insert(interface, object->properties(interface));
    return all;
}

} // namespace virtualpen
