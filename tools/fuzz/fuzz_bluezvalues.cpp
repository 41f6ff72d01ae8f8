// The BlueZ backend's reading of what arrives over D-Bus: replies and signals of any shape
// (values of wrong types, missing keys, nested variants), demarshalled by Qt exactly as a
// message from bluetoothd is. Each input becomes a message sent to an object of this process
// on a private bus; Qt delivers such a call locally, through a real marshal and demarshal, so
// no input waits on the daemon.
#include "dbusvaluebuilder.h"
#include "fuzzrecords.h"
#include "privatebus.h"

#include "platform/bluez/bluezvalues.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUuid>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace bluez = platform::bluez;

namespace {

const QString objectPath = QStringLiteral("/fuzz");

void readProperties(const QVariantMap &properties)
{
    for (const QString &name : {QStringLiteral("Address"), QStringLiteral("Name"), QStringLiteral("Powered"),
                                QStringLiteral("RSSI"), QStringLiteral("UUID"), QStringLiteral("Value"),
                                QStringLiteral("Connected"), QStringLiteral("ServicesResolved")}) {
        if (const std::optional<QString> text = bluez::stringProperty(properties, name))
            (void)bluez::addressFromText(*text);
        (void)bluez::boolProperty(properties, name);
        (void)bluez::bytesProperty(properties, name);
        (void)bluez::intProperty(properties, name);
        (void)bluez::uuidProperty(properties, name);
    }
}

void readInterfaces(const bluez::InterfaceProperties &interfaces)
{
    for (const QVariantMap &properties : interfaces)
        readProperties(properties);
}

// Every reader, on the message as received: as a reply (its own arguments sent back), as each
// signal, argument by argument.
void readMessage(const QDBusMessage &message, const QDBusMessage &reply)
{
    if (const std::optional<bluez::ManagedObjects> objects = bluez::managedObjectsFromReply(reply)) {
        const QString adapter = bluez::firstPoweredAdapter(*objects);
        for (auto object = objects->cbegin(); object != objects->cend(); ++object) {
            (void)bluez::isBelow(object.key(), adapter);
            readInterfaces(*object);
        }
    }
    if (const std::optional<bluez::InterfacesAdded> added = bluez::interfacesAddedFrom(message))
        readInterfaces(added->interfaces);
    (void)bluez::interfacesRemovedFrom(message);
    if (const std::optional<bluez::PropertiesChanged> changed = bluez::propertiesChangedFrom(message))
        readProperties(changed->changed);
    for (const QVariant &argument : message.arguments()) {
        if (const std::optional<QVariantMap> properties = bluez::propertyMapFrom(argument))
            readProperties(*properties);
        if (const std::optional<bluez::InterfaceProperties> interfaces = bluez::interfacePropertiesFrom(argument))
            readInterfaces(*interfaces);
    }
}

class Reader : public QDBusVirtualObject
{
public:
    int received = 0;

    QString introspect(const QString &) const override { return QString(); }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        ++received;
        // One reply a call: Qt keeps the reply to a local call with the call, and a second
        // createReply() would strand the first with the marshalled message it holds, so memory
        // grew by about 2 kB an input.
        const QDBusMessage reply = message.createReply(message.arguments());
        readMessage(message, reply);
        connection.send(reply);
        return true;
    }
};

PrivateBus *bus = nullptr;
Reader *reader = nullptr;
QDBusConnection *connection = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    new QCoreApplication(*argc, *argv);
    DBusValueBuilder::registerTypes();
    bus = new PrivateBus;
    if (!bus->start()) {
        std::fprintf(stderr, "no private bus: %s\n", qPrintable(bus->errorText()));
        std::abort();
    }
    connection = new QDBusConnection(QDBusConnection::connectToBus(bus->address(), QStringLiteral("fuzz")));
    reader = new Reader;
    if (!connection->isConnected() || !connection->registerVirtualObject(objectPath, reader))
        std::abort();
    std::atexit([] { delete bus; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzRecords records(data, size);
    DBusValueBuilder builder(records);
    QVariantList arguments;
    const int count = 1 + records.nextByte().value_or(0) % 3;
    for (int i = 0; i < count; ++i)
        arguments.append(builder.value());
    QDBusMessage message = QDBusMessage::createMethodCall(connection->baseService(), objectPath,
                                                          QStringLiteral("org.bluez.Fuzz"), QStringLiteral("Take"));
    message.setArguments(arguments);
    const int before = reader->received;
    const QDBusMessage reply = connection->call(message);
    // A message Qt could marshal reached the reader without a trip through the daemon.
    if (reply.type() == QDBusMessage::ReplyMessage && reader->received != before + 1)
        std::abort();
    return 0;
}
