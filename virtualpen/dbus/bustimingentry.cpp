/*
 * Converts between a D-Bus message and one text line of the timing record. of() fills an entry
 * from a method call or a signal, toLine() joins its fields with single spaces, and parse() checks
 * the field count of each shape toLine() writes. "-" stands for an empty interface, sender or
 * changed list, so such an entry still writes a line that parse() accepts.
 */
#include "virtualpen/dbus/bustimingentry.h"

#include "virtualpen/dbus/dbustypes.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QVariantMap>

namespace virtualpen {

namespace {

const QLatin1String callWord("call");
const QLatin1String signalWord("signal");
const QLatin1String noneWord("-");

// A field may not be empty or hold the separator, or the line would not read back.
bool isField(const QString &text)
{
    return !text.isEmpty() && !text.contains(QLatin1Char(' ')) && !text.contains(QLatin1Char('\n'));
}

} // namespace

// Only a signal counts: a call named PropertiesChanged on the same interface is recorded without
// the extra fields.
bool BusTimingEntry::isPropertiesChanged() const
{
    return kind == Kind::Signal && interface == interfaces::properties()
           && member == QLatin1String("PropertiesChanged");
}

std::optional<BusTimingEntry> BusTimingEntry::of(qint64 at, const QDBusMessage &message)
{
    BusTimingEntry entry;
    entry.at = at;
    entry.path = message.path();
    entry.interface = message.interface();
    entry.member = message.member();
    // Only method calls carry a sender; replies and errors return null below, so the record holds
    // calls and signals alone.
    if (message.type() == QDBusMessage::MethodCallMessage) {
        entry.kind = Kind::Call;
        entry.sender = message.service();
    } else if (message.type() == QDBusMessage::SignalMessage) {
        entry.kind = Kind::Signal;
    } else {
        return std::nullopt;
    }
    // A call without an interface still names a member; the record shows it as "-".
    if (entry.interface.isEmpty())
        entry.interface = noneWord;
    if (entry.kind == Kind::Call && entry.sender.isEmpty())
        entry.sender = noneWord;
    // The three arguments are the properties' interface, the map of changed values and the
    // invalidated names; the invalidated names are not recorded.
    if (entry.isPropertiesChanged() && message.arguments().size() == 3) {
        entry.propertiesInterface = message.arguments().at(0).toString();
        if (entry.propertiesInterface.isEmpty())
            entry.propertiesInterface = noneWord;
        // Sent by this process the argument is still a QVariantMap; read back, a QDBusArgument.
        const QVariant values = message.arguments().at(1);
        const QVariantMap map = values.userType() == qMetaTypeId<QDBusArgument>()
                                    ? qdbus_cast<QVariantMap>(values.value<QDBusArgument>())
                                    : values.toMap();
        // QVariantMap is a QMap, so its keys come sorted and the names appear in sorted order on
        // the line.
        entry.changed = map.keys();
    }
    return entry;
}

QByteArray BusTimingEntry::toLine() const
{
    QStringList fields{QString::number(at)};
    if (kind == Kind::Call)
        fields << callWord << sender;
    else
        fields << signalWord;
    fields << path << interface << member;
    // The tail is two fields, e.g. an interface then "Connected,RSSI", or the interface then "-"
    // when no value changed.
    if (isPropertiesChanged())
        fields << propertiesInterface << (changed.isEmpty() ? QString(noneWord) : changed.join(QLatin1Char(',')));
    return fields.join(QLatin1Char(' ')).toUtf8();
}

std::optional<BusTimingEntry> BusTimingEntry::parse(const QByteArray &line)
{
    // trimmed() drops the line's end; two spaces in a row leave an empty field, which isField
    // rejects.
    const QStringList fields = QString::fromUtf8(line.trimmed()).split(QLatin1Char(' '));
    for (const QString &field : fields) {
        if (!isField(field))
            return std::nullopt;
    }
    // Five fields is the shortest shape, a plain signal: time, "signal", path, interface and
    // member.
    if (fields.size() < 5)
        return std::nullopt;
    BusTimingEntry entry;
    bool ok = false;
    entry.at = fields.at(0).toLongLong(&ok);
    if (!ok || entry.at < 0)
        return std::nullopt;
    int next = 2;
    if (fields.at(1) == callWord) {
        // A call is always six fields: time, "call", sender, path, interface and member. It never
        // carries the properties tail, since isPropertiesChanged needs a signal.
        if (fields.size() != 6)
            return std::nullopt;
        entry.kind = Kind::Call;
        entry.sender = fields.at(next++);
    } else if (fields.at(1) == signalWord) {
        entry.kind = Kind::Signal;
    } else {
        return std::nullopt;
    }
    entry.path = fields.at(next++);
    entry.interface = fields.at(next++);
    entry.member = fields.at(next++);
    if (entry.isPropertiesChanged()) {
        // After the member, next is 5 for a signal, so a PropertiesChanged line must have exactly
        // 7 fields.
        if (fields.size() != next + 2)
            return std::nullopt;
        entry.propertiesInterface = fields.at(next);
        // "-" reads back as an empty list, undoing toLine. A propertiesInterface of "-" stays the
        // string "-", as of() stores it.
        if (fields.at(next + 1) != noneWord)
            entry.changed = fields.at(next + 1).split(QLatin1Char(','));
    } else if (fields.size() != next) {
        return std::nullopt;
    }
    return entry;
}

} // namespace virtualpen
