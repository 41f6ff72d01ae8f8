/*
 * Stands in for BlueZ on a D-Bus bus: it connects to the given bus address under its own
 * connection name, claims org.bluez, and answers every call below "/" from a map of object path to
 * interface to properties. Tests shape that tree with addObject, removeObject and setProperty,
 * which emit the matching ObjectManager and Properties signals, and steer replies per method name
 * with failMethod, silenceMethod, answerWith and the delay setters. Each incoming call is recorded
 * before any rule applies. Calls, property changes and timer callbacks all share one mutex. start
 * must run before calls can arrive, and the destructor leaves the bus before stopping the
 * handler's thread.
 */
#include "fakebluez.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QMutexLocker>
#include <QTimer>

using FakeObjectMap = QMap<QDBusObjectPath, FakeBluez::Interfaces>;
// Lets QVariant carry these maps, which the signals and GetManagedObjects replies need.
Q_DECLARE_METATYPE(FakeBluez::Interfaces)
Q_DECLARE_METATYPE(FakeObjectMap)

namespace {

const QString deviceInterface = QStringLiteral("org.bluez.Device1");
const QString adapterInterface = QStringLiteral("org.bluez.Adapter1");
const QString characteristicInterface = QStringLiteral("org.bluez.GattCharacteristic1");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString objectManagerInterface = QStringLiteral("org.freedesktop.DBus.ObjectManager");

QString nextConnectionName()
{
    // Atomic and shared by all instances, so each fake gets a distinct name; connectToBus with a
    // name already in use would hand back that existing connection.
    static QAtomicInt counter;
    return QStringLiteral("fake-bluez-%1").arg(++counter);
}

} // namespace

// Receives every call to any path below "/" on the fake's thread.
class FakeBluez::Handler : public QDBusVirtualObject
{
public:
    explicit Handler(FakeBluez &owner) : fake(owner) {}
    QString introspect(const QString &) const override { return QString(); }
    // Returning true tells QtDBus the message is taken; handle always sends its own reply, or none
    // for silenced methods.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        return fake.handle(message, connection);
    }

private:
    FakeBluez &fake;
};

FakeBluez::FakeBluez(QString busAddress)
    : address(std::move(busAddress)), connectionName(nextConnectionName()), connection(QString())
{
    qDBusRegisterMetaType<Interfaces>();
    qDBusRegisterMetaType<FakeObjectMap>();
}

FakeBluez::~FakeBluez()
{
    // Unregisters and disconnects first so no new call reaches the handler, then stops its thread,
    // and only then deletes it; if start never ran, handler is null.
    leave();
    thread.quit();
    thread.wait();
    delete handler;
}

// Returns false if the bus cannot be reached, the tree cannot be registered or org.bluez cannot be
// claimed. The thread starts in every case, so the destructor's quit and wait always apply.
bool FakeBluez::start()
{
    handler = new Handler(*this);
    connection = QDBusConnection::connectToBus(address, connectionName);
    const bool registered = connection.isConnected()
        && connection.registerVirtualObject(QStringLiteral("/"), handler, QDBusConnection::SubPath);
    // Moved only now: registering gives the object helpers that must move along with it.
    thread.start();
    // From here on, handleMessage and every timer parented to the handler run on the fake's
    // thread.
    handler->moveToThread(&thread);
    return registered && connection.registerService(QStringLiteral("org.bluez"));
}

void FakeBluez::leave()
{
    // A second call returns here, because the connection is reset to a placeholder below.
    if (!connection.isConnected())
        return;
    connection.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(connectionName);
    connection = QDBusConnection(QString());
}

// An existing path has its interfaces replaced whole. The signal goes out after the lock is
// released, unlike property changes.
void FakeBluez::addObject(const QString &path, const Interfaces &interfaces, bool announce)
{
    {
        QMutexLocker lock(&mutex);
        objects.insert(path, interfaces);
    }
    if (announce) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/"), objectManagerInterface,
                                                         QStringLiteral("InterfacesAdded"));
        signal.setArguments({QVariant::fromValue(QDBusObjectPath(path)), QVariant::fromValue(interfaces)});
        send(signal);
    }
}

void FakeBluez::removeObject(const QString &path)
{
    QStringList interfaces;
    {
        QMutexLocker lock(&mutex);
        // An unknown path yields an empty list, and the InterfacesRemoved signal is still sent.
        interfaces = objects.take(path).keys();
    }
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/"), objectManagerInterface,
                                                     QStringLiteral("InterfacesRemoved"));
    signal.setArguments({QVariant::fromValue(QDBusObjectPath(path)), interfaces});
    send(signal);
}

// The caller must hold the mutex. operator[] creates the path and interface entries when missing,
// so setting a property can add an object that addObject never announced.
void FakeBluez::setPropertyLocked(const QString &path, const QString &interface, const QString &name,
                                  const QVariant &value)
{
    objects[path][interface].insert(name, value);
    QDBusMessage signal = QDBusMessage::createSignal(path, propertiesInterface, QStringLiteral("PropertiesChanged"));
    // Arguments follow PropertiesChanged: the interface, the changed values, and an empty list of
    // invalidated names.
    signal.setArguments({interface, QVariantMap{{name, value}}, QStringList()});
    send(signal); // under the lock, so signals leave in the order the values changed
}

void FakeBluez::setProperty(const QString &path, const QString &interface, const QString &name, const QVariant &value)
{
    QMutexLocker lock(&mutex);
    setPropertyLocked(path, interface, name, value);
}

QVariant FakeBluez::property(const QString &path, const QString &interface, const QString &name) const
{
    QMutexLocker lock(&mutex);
    return objects.value(path).value(interface).value(name);
}

void FakeBluez::notify(const QString &characteristicPath, const QByteArray &value)
{
    // Notifications travel as a change of the characteristic's Value property, so watchers see
    // them as PropertiesChanged.
    setProperty(characteristicPath, characteristicInterface, QStringLiteral("Value"), value);
}

void FakeBluez::send(const QDBusMessage &message)
{
    connection.send(message);
}

void FakeBluez::failMethod(const QString &member, const QString &errorName)
{
    // An empty error name clears any failure set for the member.
    QMutexLocker lock(&mutex);
    if (errorName.isEmpty())
        failures.remove(member);
    else
        failures.insert(member, errorName);
}

void FakeBluez::silenceMethod(const QString &member)
{
    QMutexLocker lock(&mutex);
    // Nothing removes a silenced member again; its calls are recorded but get no reply at all.
    silenced.insert(member);
}

void FakeBluez::answerWith(const QString &member, const QVariantList &arguments)
{
    QMutexLocker lock(&mutex);
    answers.insert(member, arguments);
}

// A negative delay turns off the ServicesResolved timer in Connect; the link-loss delay works the
// same way.
void FakeBluez::setResolveDelay(int milliseconds)
{
    QMutexLocker lock(&mutex);
    resolveDelayMs = milliseconds;
}

void FakeBluez::setLinkLossAfterConnect(int milliseconds)
{
    QMutexLocker lock(&mutex);
    linkLossDelayMs = milliseconds;
}

void FakeBluez::setDisconnectDelay(int milliseconds)
{
    QMutexLocker lock(&mutex);
    disconnectDelayMs = milliseconds;
}

QVector<FakeBluez::Call> FakeBluez::calls() const
{
    QMutexLocker lock(&mutex);
    return received;
}

int FakeBluez::callCount(const QString &member) const
{
    QMutexLocker lock(&mutex);
    // Counts by member name alone, across all paths and interfaces.
    return int(std::count_if(received.cbegin(), received.cend(), [&](const Call &call) { return call.member == member; }));
}

// Called from handle with the mutex held; converts the string keys to object paths for the reply.
QDBusMessage FakeBluez::managedObjectsReply(const QDBusMessage &message) const
{
    FakeObjectMap tree;
    for (auto object = objects.cbegin(); object != objects.cend(); ++object)
        tree.insert(QDBusObjectPath(object.key()), object.value());
    return message.createReply(QVariant::fromValue(tree));
}

// Rules go by member name only, in this order: record, silence, failure, canned answer,
// GetManagedObjects, unknown path, standard behaviour. A member that is both failed and answered,
// for example, gets the error.
bool FakeBluez::handle(const QDBusMessage &message, const QDBusConnection &bus)
{
    QMutexLocker lock(&mutex);
    received.append({message.path(), message.member(), message.arguments()});
    if (silenced.contains(message.member()))
        return true;
    if (failures.contains(message.member())) {
        bus.send(message.createErrorReply(failures.value(message.member()), QStringLiteral("Failed by the test")));
        return true;
    }
    if (answers.contains(message.member())) {
        bus.send(message.createReply(answers.value(message.member())));
        return true;
    }
    if (message.interface() == objectManagerInterface && message.member() == QLatin1String("GetManagedObjects")) {
        bus.send(managedObjectsReply(message));
        return true;
    }
    if (!objects.contains(message.path())) {
        bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                          QStringLiteral("No such object")));
        return true;
    }
    return handleStandard(message, bus);
}

// Runs with the mutex held and always returns true, because every branch replies, including the
// delayed Disconnect reply.
bool FakeBluez::handleStandard(const QDBusMessage &message, const QDBusConnection &bus)
{
    const QString path = message.path();
    const QString member = message.member();
    const QVariantList arguments = message.arguments();
    const auto reply = [&](const QVariantList &values = {}) { bus.send(message.createReply(values)); };
    const auto error = [&](const char *name, const char *text) {
        bus.send(message.createErrorReply(QLatin1String(name), QLatin1String(text)));
    };

    // Returns the named interface's properties, or an empty map when the object lacks that
    // interface.
    if (message.interface() == propertiesInterface && member == QLatin1String("GetAll") && !arguments.isEmpty()) {
        reply({objects.value(path).value(arguments.at(0).toString())});
    } else if (message.interface() == propertiesInterface && member == QLatin1String("Get") && arguments.size() == 2) {
        // The value goes back wrapped in a QDBusVariant, since Get answers with a variant.
        reply({QVariant::fromValue(
            QDBusVariant(objects.value(path).value(arguments.at(0).toString()).value(arguments.at(1).toString())))});
    } else if (message.interface() == deviceInterface && member == QLatin1String("Connect")) {
        // Set only when still false, so a repeated Connect sends no second PropertiesChanged.
        if (!objects[path][deviceInterface].value(QStringLiteral("Connected")).toBool())
            setPropertyLocked(path, deviceInterface, QStringLiteral("Connected"), true);
        reply();
        if (resolveDelayMs >= 0) {
            // Connected is checked again when the timer fires. With link loss after 50 ms and
            // resolving after 100 ms, the link loss clears Connected first, so ServicesResolved
            // never turns true.
            QTimer::singleShot(resolveDelayMs, handler, [this, path] {
                QMutexLocker lock(&mutex);
                if (objects.value(path).value(deviceInterface).value(QStringLiteral("Connected")).toBool())
                    setPropertyLocked(path, deviceInterface, QStringLiteral("ServicesResolved"), true);
            });
        }
        if (linkLossDelayMs >= 0) {
            QTimer::singleShot(linkLossDelayMs, handler, [this, path] {
                QMutexLocker lock(&mutex);
                setPropertyLocked(path, deviceInterface, QStringLiteral("ServicesResolved"), false);
                setPropertyLocked(path, deviceInterface, QStringLiteral("Connected"), false);
            });
        }
    } else if (message.interface() == deviceInterface && member == QLatin1String("Disconnect")) {
        // The reply waits for the timer, so the message and bus are captured by value. A device
        // removed in the meantime gets no properties recreated, yet still receives a reply.
        QTimer::singleShot(disconnectDelayMs, handler, [this, path, message, bus] {
            QMutexLocker lock(&mutex);
            if (objects.contains(path)) {
                setPropertyLocked(path, deviceInterface, QStringLiteral("ServicesResolved"), false);
                setPropertyLocked(path, deviceInterface, QStringLiteral("Connected"), false);
            }
            bus.send(message.createReply());
        });
    } else if (message.interface() == adapterInterface && member == QLatin1String("SetDiscoveryFilter")) {
        reply();
    } else if (message.interface() == adapterInterface && member == QLatin1String("StartDiscovery")) {
        // A second StartDiscovery fails with InProgress until StopDiscovery clears Discovering.
        if (objects[path][adapterInterface].value(QStringLiteral("Discovering")).toBool()) {
            error("org.bluez.Error.InProgress", "Operation already in progress");
        } else {
            setPropertyLocked(path, adapterInterface, QStringLiteral("Discovering"), true);
            reply();
        }
    } else if (message.interface() == adapterInterface && member == QLatin1String("StopDiscovery")) {
        if (!objects[path][adapterInterface].value(QStringLiteral("Discovering")).toBool()) {
            error("org.bluez.Error.Failed", "No discovery started");
        } else {
            setPropertyLocked(path, adapterInterface, QStringLiteral("Discovering"), false);
            reply();
        }
    } else if (message.interface() == characteristicInterface && member == QLatin1String("ReadValue")) {
        // Reads return the stored Value. A write is acknowledged but never changes it.
        reply({objects.value(path).value(characteristicInterface).value(QStringLiteral("Value")).toByteArray()});
    } else if (message.interface() == characteristicInterface && member == QLatin1String("WriteValue")) {
        reply();
    } else if (message.interface() == characteristicInterface
               && (member == QLatin1String("StartNotify") || member == QLatin1String("StopNotify"))) {
        // Notifying becomes true on StartNotify and false on StopNotify, with a signal each time.
        setPropertyLocked(path, characteristicInterface, QStringLiteral("Notifying"),
                          member == QLatin1String("StartNotify"));
        reply();
    } else {
        // Any other interface or member, including Properties calls with the wrong argument count,
        // gets UnknownMethod.
        error("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    }
    return true;
}
