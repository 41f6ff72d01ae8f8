/*
 * Performs a DFU transfer over BlueZ using hand-built method calls on a private named connection.
 * update runs the steps in a fixed order: connect and wait for resolved services, list objects to
 * find the control point and packet characteristics, enable notifications, send the init packet as
 * a command object and then send the image as data objects. Each control point request is a
 * blocking WriteValue followed by a wait in a nested event loop until propertiesChanged counts a
 * new notification. The counter, the last value and the pointer to the waiting loop are the state
 * shared between the calling code and that slot.
 */
#include "bareclient.h"

#include "dfu/dfurequest.h"
#include "dfu/dfuuuids.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QEventLoop>
#include <QTimer>
#include <QVariantMap>

namespace {

// Bounds every blocking call and every wait for a signal.
constexpr int boundMs = 10000;
// Bytes per packet WriteValue; the last packet of an object can be shorter.
constexpr int packetSize = 20;
const QString bluez = QStringLiteral("org.bluez");
const QString connectionName = QStringLiteral("vx-bench-bare-client");
const QString device1 = QStringLiteral("org.bluez.Device1");
const QString characteristic1 = QStringLiteral("org.bluez.GattCharacteristic1");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

QVariant writeOptions(const char *type)
{
    return QVariant::fromValue(QVariantMap{{QStringLiteral("type"), QString::fromLatin1(type)}});
}

bool isReply(const QDBusMessage &message)
{
    return message.type() == QDBusMessage::ReplyMessage;
}

} // namespace

// The connection is opened under a fixed name so the destructor can close it by that name.
BareClient::BareClient(const QString &busAddress) : bus(QDBusConnection::connectToBus(busAddress, connectionName))
{
    // As the backend: one subscription to every property change of the service.
    bus.connect(bluez, QString(), properties, QStringLiteral("PropertiesChanged"), this,
                SLOT(propertiesChanged(QDBusMessage)));
}

BareClient::~BareClient()
{
    QDBusConnection::disconnectFromBus(connectionName);
}

QString BareClient::update(const QString &devicePath, const QByteArray &initPacket, const QByteArray &image)
{
    if (!connectDevice(devicePath))
        return QStringLiteral("no connection");
    if (!findCharacteristics(devicePath))
        return QStringLiteral("no DFU characteristics");
    if (!isReply(call(controlPoint, characteristic1, QStringLiteral("StartNotify"))))
        return QStringLiteral("StartNotify failed");

    using dfu::DfuRequest;
    using dfu::ObjectType;
    // The command object is sent whole in one object, from 0 to the init packet's size. The &&
    // stops at the first failed request.
    if (!request(DfuRequest::setReceiptNotification(0).bytes())
        || !sendObject(quint8(ObjectType::Command), initPacket, 0, initPacket.size()))
        return QStringLiteral("command object failed");
    if (!request(DfuRequest::setReceiptNotification(0).bytes()))
        return QStringLiteral("Set PRN failed");
    // The select reply must hold at least 7 bytes, because bytes 3 to 6 are read next.
    const std::optional<QByteArray> selected = request(DfuRequest::select(ObjectType::Data).bytes());
    if (!selected || selected->size() < 7)
        return QStringLiteral("Select failed");
    const auto *maxSize = reinterpret_cast<const uchar *>(selected->constData() + 3);
    // Little-endian 32-bit maximum object size. Example: bytes 00 10 00 00 give 4096, so a
    // 10000-byte image goes out as objects at 0, 4096 and 8192, the last being 1808 bytes. The top
    // byte is widened to quint32 before shifting by 24 so it never lands in int's sign bit.
    const int objectSize = int(maxSize[0] | maxSize[1] << 8 | maxSize[2] << 16 | quint32(maxSize[3]) << 24);
    for (int from = 0; from < image.size(); from += objectSize) {
        // qMin clips the last object to the end of the image.
        if (!sendObject(quint8(ObjectType::Data), image, from, qMin(image.size(), from + objectSize)))
            return QStringLiteral("data object at %1 failed").arg(from);
    }
    // Released as the backend releases a device it connected: not waited for.
    QDBusMessage disconnect = QDBusMessage::createMethodCall(bluez, devicePath, device1, QStringLiteral("Disconnect"));
    // No bus activation: the call goes only to an org.bluez already on the bus, as every call here
    // does.
    disconnect.setAutoStartService(false);
    // The pending call is dropped, so update returns at once without knowing whether Disconnect
    // succeeded.
    bus.asyncCall(disconnect, boundMs);
    return {};
}

bool BareClient::sendObject(quint8 type, const QByteArray &bytes, int from, int to)
{
    using dfu::DfuRequest;
    const auto objectType = static_cast<dfu::ObjectType>(type);
    // Create with the object's length, the packets, checksum and execute, in that order. Each
    // request waits for its own notification, and the first failure ends the chain.
    return request(DfuRequest::create(objectType, quint32(to - from)).bytes()) && sendPackets(bytes, from, to)
           && request(DfuRequest::calculateChecksum().bytes()) && request(DfuRequest::execute().bytes());
}

bool BareClient::sendPackets(const QByteArray &bytes, int from, int to)
{
    // Example: an object from 4096 to 5904 (1808 bytes) goes out as 90 packets of 20 bytes and one
    // of 8.
    for (int at = from; at < to; at += packetSize) {
        const QByteArray chunk = bytes.mid(at, qMin(packetSize, to - at));
        // Sent with write type "command". The method reply is all that is checked for each packet;
        // no notification is awaited.
        if (!isReply(call(packet, characteristic1, QStringLiteral("WriteValue"), {chunk, writeOptions("command")})))
            return false;
    }
    return true;
}

std::optional<QByteArray> BareClient::request(const QByteArray &bytes)
{
    // The target is taken before the write, so a notification counted before waitFor starts its
    // loop still ends the wait at once.
    const int expected = notifications + 1;
    if (!isReply(call(controlPoint, characteristic1, QStringLiteral("WriteValue"), {bytes, writeOptions("request")})))
        return std::nullopt;
    if (!waitFor([this, expected] { return notifications >= expected; }))
        return std::nullopt;
    // Only the latest value is kept, so with several notifications in one wait this is the last of
    // them.
    return lastNotification;
}

bool BareClient::connectDevice(const QString &devicePath)
{
    // What the backend asks in the same order: the object list, the device's state, Connect,
    // and the state again until the services are resolved.
    if (!isReply(call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                      QStringLiteral("GetManagedObjects"))))
        return false;
    // Set before GetAll and Connect so a ServicesResolved change for this device arriving during
    // those blocking calls is recorded by the slot.
    watchedDevice = devicePath;
    servicesResolved = false;
    if (!isReply(call(devicePath, properties, QStringLiteral("GetAll"), {device1})))
        return false;
    if (!isReply(call(devicePath, device1, QStringLiteral("Connect"))))
        return false;
    // The state is read again after every wake. A true ServicesResolved in the GetAll reply is
    // what ends the connect; the signal only ends the wait.
    for (;;) {
        const QDBusMessage state = call(devicePath, properties, QStringLiteral("GetAll"), {device1});
        if (!isReply(state))
            return false;
        // The first reply argument is the a{sv} property map, delivered as a QDBusArgument.
        const QVariantMap values = qdbus_cast<QVariantMap>(state.arguments().value(0).value<QDBusArgument>());
        if (values.value(QStringLiteral("ServicesResolved")).toBool())
            return true;
        if (!waitFor([this] { return servicesResolved; }))
            return false;
    }
}

bool BareClient::findCharacteristics(const QString &devicePath)
{
    // Twice, as the backend lists the services and then the characteristics of one.
    QDBusMessage reply;
    // The same call is made twice, and only the second reply is parsed.
    for (int i = 0; i < 2; ++i) {
        reply = call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                     QStringLiteral("GetManagedObjects"));
        if (!isReply(reply))
            return false;
    }
    const QDBusArgument objects = reply.arguments().value(0).value<QDBusArgument>();
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        objects.beginMapEntry();
        objects >> path >> interfaces;
        objects.endMapEntry();
        // Skips objects outside the device's subtree and objects without a characteristic
        // interface. The trailing '/' keeps a device whose path only begins with devicePath from
        // matching.
        if (!path.path().startsWith(devicePath + QLatin1Char('/')) || !interfaces.contains(characteristic1))
            continue;
        // BlueZ reports UUIDs without braces; braces are added before the string is compared with
        // the dfu uuids.
        const QString uuid = QLatin1Char('{') + interfaces.value(characteristic1).value(QStringLiteral("UUID")).toString()
                             + QLatin1Char('}');
        if (uuid == dfu::uuids::controlPoint())
            controlPoint = path.path();
        else if (uuid == dfu::uuids::packet())
            packet = path.path();
    }
    objects.endMap();
    // Both characteristics must have been found; otherwise update reports no DFU characteristics.
    return !controlPoint.isEmpty() && !packet.isEmpty();
}

bool BareClient::waitFor(const std::function<bool()> &condition)
{
    // Signals come in through the event loop; it runs until one meets the condition.
    if (condition())
        return true;
    // The member pointer lets propertiesChanged quit this loop when a relevant signal arrives.
    QEventLoop loop;
    waiting = &loop;
    QTimer bound;
    // One single-shot timer bounds the whole wait, not each pass of the loop.
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(boundMs);
    // exec returns on every relevant signal or at the timeout. The condition is checked again each
    // time, so a signal that does not meet it starts another pass.
    while (!condition() && bound.isActive())
        loop.exec();
    // Cleared before the loop goes out of scope, so a later signal does not quit a destroyed loop.
    waiting = nullptr;
    // The result is the condition itself, not the timer state, so a condition met just as the
    // timer fires still counts.
    return condition();
}

QDBusMessage BareClient::call(const QString &path, const QString &interface, const QString &member,
                              const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(bluez, path, interface, member);
    message.setAutoStartService(false);
    message.setArguments(arguments);
    // Blocks without running the event loop. A failure or a timeout comes back as an error
    // message, which isReply rejects.
    return bus.call(message, QDBus::Block, boundMs);
}

void BareClient::propertiesChanged(const QDBusMessage &signal)
{
    // PropertiesChanged carries the interface name, the map of changed properties and the list of
    // invalidated ones; any other shape is ignored.
    if (signal.arguments().size() != 3)
        return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(signal.arguments().at(1).value<QDBusArgument>());
    // Any Value change on the control point counts as one notification.
    if (signal.path() == controlPoint && changed.contains(QStringLiteral("Value"))) {
        lastNotification = changed.value(QStringLiteral("Value")).toByteArray();
        ++notifications;
    } else if (signal.path() == watchedDevice && changed.value(QStringLiteral("ServicesResolved")).toBool()) {
        servicesResolved = true;
    } else {
        // Other signals return here without quitting the waiting loop, so the wait goes on.
        return;
    }
    if (waiting)
        waiting->quit();
}
