/*
 * Checks and unpacks the D-Bus values BlueZ sends. Replies and signals are accepted only with
 * exactly the expected signature and argument count, and properties only with the expected Qt
 * type; anything else gives nullopt, so callers never see a converted default. It also parses
 * colon-separated addresses, picks the first powered adapter and tests object-path ancestry.
 */
#include "platform/bluez/bluezvalues.h"

#include "platform/bluez/bluezconstants.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QUuid>

namespace platform::bluez {

namespace {

// The argument as a QDBusArgument of exactly `signature`, or nullopt.
std::optional<QDBusArgument> argumentOf(const QVariant &value, const QString &signature)
{
    // QtDBus leaves container values as a QDBusArgument inside the variant; anything else, such as
    // a plain string, is rejected before its signature is read.
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != signature)
        return std::nullopt;
    return argument;
}

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

std::optional<ManagedObjects> managedObjectsFromReply(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return std::nullopt;
    const std::optional<QDBusArgument> argument =
        argumentOf(reply.arguments().constFirst(), QStringLiteral("a{oa{sa{sv}}}"));
    if (!argument)
        return std::nullopt;
    ManagedObjects objects;
    // Reads the dictionary entry by entry, each into an object path and its interface map, keyed
    // by the path's text.
    argument->beginMap();
    while (!argument->atEnd()) {
        QDBusObjectPath path;
        InterfaceProperties interfaces;
        argument->beginMapEntry();
        *argument >> path >> interfaces;
        argument->endMapEntry();
        objects.insert(path.path(), interfaces);
    }
    argument->endMap();
    return objects;
}

std::optional<QVariantMap> propertyMapFrom(const QVariant &value)
{
    const std::optional<QDBusArgument> argument = argumentOf(value, QStringLiteral("a{sv}"));
    if (!argument)
        return std::nullopt;
    QVariantMap properties;
    *argument >> properties;
    return properties;
}

std::optional<InterfaceProperties> interfacePropertiesFrom(const QVariant &value)
{
    const std::optional<QDBusArgument> argument = argumentOf(value, QStringLiteral("a{sa{sv}}"));
    if (!argument)
        return std::nullopt;
    InterfaceProperties interfaces;
    *argument >> interfaces;
    return interfaces;
}

std::optional<InterfacesAdded> interfacesAddedFrom(const QDBusMessage &signal)
{
    const QVariantList arguments = signal.arguments();
    if (signal.signature() != QLatin1String("oa{sa{sv}}") || arguments.size() != 2)
        return std::nullopt;
    std::optional<InterfaceProperties> interfaces = interfacePropertiesFrom(arguments.at(1));
    if (!interfaces)
        return std::nullopt;
    return InterfacesAdded{arguments.at(0).value<QDBusObjectPath>().path(), std::move(*interfaces)};
}

std::optional<InterfacesRemoved> interfacesRemovedFrom(const QDBusMessage &signal)
{
    const QVariantList arguments = signal.arguments();
    if (signal.signature() != QLatin1String("oas") || arguments.size() != 2)
        return std::nullopt;
    // The signature check above guarantees an object path and a string array, so no further type
    // test is made.
    return InterfacesRemoved{arguments.at(0).value<QDBusObjectPath>().path(), arguments.at(1).toStringList()};
}

std::optional<PropertiesChanged> propertiesChangedFrom(const QDBusMessage &signal)
{
    const QVariantList arguments = signal.arguments();
    if (signal.signature() != QLatin1String("sa{sv}as") || arguments.size() != 3)
        return std::nullopt;
    std::optional<QVariantMap> changed = propertyMapFrom(arguments.at(1));
    if (!changed)
        return std::nullopt;
    // The object path comes from the message header, because PropertiesChanged carries only the
    // interface, the changed map and the invalidated names.
    return PropertiesChanged{signal.path(), arguments.at(0).toString(), std::move(*changed),
                             arguments.at(2).toStringList()};
}

std::optional<QString> stringProperty(const QVariantMap &properties, const QString &name)
{
    const auto found = properties.constFind(name);
    if (found == properties.constEnd() || found->userType() != QMetaType::QString)
        return std::nullopt;
    return found->toString();
}

std::optional<bool> boolProperty(const QVariantMap &properties, const QString &name)
{
    const auto found = properties.constFind(name);
    if (found == properties.constEnd() || found->userType() != QMetaType::Bool)
        return std::nullopt;
    return found->toBool();
}

std::optional<QByteArray> bytesProperty(const QVariantMap &properties, const QString &name)
{
    const auto found = properties.constFind(name);
    if (found == properties.constEnd() || found->userType() != QMetaType::QByteArray)
        return std::nullopt;
    return found->toByteArray();
}

std::optional<int> intProperty(const QVariantMap &properties, const QString &name)
{
    const auto found = properties.constFind(name);
    if (found == properties.constEnd())
        return std::nullopt;
    // Accepts only D-Bus integer types that fit an int without loss: int16, uint16, int32 and
    // byte. A uint32 or int64 gives nullopt instead of a value that might not fit.
    switch (found->userType()) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UChar:
        return found->toInt();
    default:
        return std::nullopt;
    }
}

std::optional<QUuid> uuidProperty(const QVariantMap &properties, const QString &name)
{
    const std::optional<QString> text = stringProperty(properties, name);
    // Requires the 36-character hyphenated form (8-4-4-4-12 hex digits), so braced text is
    // rejected; fromString returns a null UUID for bad digits, and that is refused too.
    if (!text || text->size() != 36)
        return std::nullopt;
    const QUuid uuid = QUuid::fromString(*text);
    if (uuid.isNull())
        return std::nullopt;
    return uuid;
}

std::optional<quint64> addressFromText(const QString &text)
{
    if (text.size() != 17)
        return std::nullopt;
    quint64 address = 0;
    for (int i = 0; i < 17; ++i) {
        const QChar c = text.at(i);
        // Positions 2, 5, 8, 11 and 14 must be colons, and the other twelve are hex digits shifted
        // in four bits at a time. For example, 01:02:03:04:05:06 gives 0x010203040506, so the
        // first octet ends up most significant.
        if (i % 3 == 2) {
            if (c != QLatin1Char(':'))
                return std::nullopt;
            continue;
        }
        if (!isHexDigit(c))
            return std::nullopt;
        address = (address << 4) | quint64(QString(c).toUInt(nullptr, 16));
    }
    return address;
}

QString firstPoweredAdapter(const ManagedObjects &objects)
{
    for (auto object = objects.cbegin(); object != objects.cend(); ++object) {
        // Returns the first match in the map's iteration order whose Powered is true. An adapter
        // without a Bool Powered counts as off, and no match gives an empty string.
        if (object->contains(Name::adapter)
            && boolProperty(object->value(Name::adapter), QStringLiteral("Powered")).value_or(false))
            return object.key();
    }
    return QString();
}

bool isBelow(const QString &path, const QString &parent)
{
    // Requires a separating slash, so /a/b1 is not below /a/b, and at least one character after
    // it, so neither parent nor parent plus a slash counts as below.
    return path.size() > parent.size() + 1 && path.startsWith(parent) && path.at(parent.size()) == QLatin1Char('/');
}

} // namespace platform::bluez
