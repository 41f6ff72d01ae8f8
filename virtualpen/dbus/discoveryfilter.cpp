/*
 * Parses a SetDiscoveryFilter dictionary into a DiscoveryFilter and tests advertisements against
 * it. parse rejects the whole dictionary on an unknown key, a wrong D-Bus type or an out-of-range
 * value, and when RSSI and Pathloss are both given. UUIDs are normalised to lower-case full text,
 * so accepts can compare them directly with Advertisement::uuids.
 */
#include "virtualpen/dbus/discoveryfilter.h"

#include <QDBusArgument>
#include <QUuid>

namespace virtualpen {

namespace {

// Exact type match with no conversion, so an int32 sent where an int16 is expected fails.
bool isType(const QVariant &value, int type)
{
    return value.userType() == type;
}

// Accepts a plain string list or a still-marshalled QDBusArgument with signature "as". Any other
// shape yields null, and so does any entry that is not a valid UUID.
std::optional<QStringList> uuidList(const QVariant &value)
{
    QStringList texts;
    if (isType(value, QMetaType::QStringList)) {
        texts = value.toStringList();
    } else if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentSignature() != QLatin1String("as"))
            return std::nullopt;
        argument >> texts;
    } else {
        return std::nullopt;
    }
    QStringList uuids;
    for (const QString &text : texts) {
        // Short forms are expanded on the Bluetooth base UUID, as bluetoothd does.
        bool shortForm = false;
        // Text that parses as hex and has at most 8 characters, such as "1234", becomes the first
        // field of the base UUID; anything else is parsed as a full UUID.
        const uint value16 = text.toUInt(&shortForm, 16);
        QUuid uuid = shortForm && text.size() <= 8
                         ? QUuid(value16, 0x0000, 0x1000, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb)
                         : QUuid(text);
        // An unparsable text gives a null QUuid and rejects the whole filter.
        if (uuid.isNull())
            return std::nullopt;
        uuids.append(uuid.toString(QUuid::WithoutBraces).toLower());
    }
    return uuids;
}

} // namespace

std::optional<DiscoveryFilter> DiscoveryFilter::parse(const QVariantMap &dictionary)
{
    // Starts from the defaults; each key present replaces one field.
    DiscoveryFilter filter;
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) {
        const QString &key = it.key();
        const QVariant &value = it.value();
        if (key == QLatin1String("UUIDs")) {
            const auto uuids = uuidList(value);
            if (!uuids)
                return std::nullopt;
            filter.m_uuids = *uuids;
        } else if (key == QLatin1String("RSSI")) {
            if (!isType(value, QMetaType::Short))
                return std::nullopt;
            const qint16 rssi = value.value<qint16>();
            // Bounds are -127 to 20, inclusive.
            if (rssi < -127 || rssi > 20)
                return std::nullopt;
            filter.m_rssi = rssi;
        } else if (key == QLatin1String("Pathloss")) {
            if (!isType(value, QMetaType::UShort))
                return std::nullopt;
            // Any unsigned 16-bit path loss is accepted.
            filter.m_pathloss = value.value<quint16>();
        } else if (key == QLatin1String("Transport")) {
            if (!isType(value, QMetaType::QString))
                return std::nullopt;
            const QString transport = value.toString();
            if (transport != QLatin1String("auto") && transport != QLatin1String("bredr")
                && transport != QLatin1String("le"))
                return std::nullopt;
            filter.m_transport = transport;
        } else if (key == QLatin1String("DuplicateData")) {
            if (!isType(value, QMetaType::Bool))
                return std::nullopt;
            filter.m_duplicateData = value.toBool();
        } else if (key == QLatin1String("Discoverable")) {
            if (!isType(value, QMetaType::Bool))
                return std::nullopt;
            filter.m_discoverable = value.toBool();
        } else if (key == QLatin1String("Pattern")) {
            if (!isType(value, QMetaType::QString))
                return std::nullopt;
            filter.m_pattern = value.toString();
        } else {
            // Any key not listed above rejects the dictionary.
            return std::nullopt;
        }
    }
    // RSSI and path loss exclude each other.
    if (filter.m_rssi && filter.m_pathloss)
        return std::nullopt;
    return filter;
}

// The seven keys that parse understands, in the order it checks them.
QStringList DiscoveryFilter::keys()
{
    return {QStringLiteral("UUIDs"), QStringLiteral("RSSI"), QStringLiteral("Pathloss"),
            QStringLiteral("Transport"), QStringLiteral("DuplicateData"),
            QStringLiteral("Discoverable"), QStringLiteral("Pattern")};
}

bool DiscoveryFilter::isDefault() const
{
    // True when every field still holds its default, so a dictionary that names only defaults
    // counts as no filter too.
    return m_uuids.isEmpty() && !m_rssi && !m_pathloss && m_transport == QLatin1String("auto")
           && m_duplicateData && !m_discoverable && m_pattern.isEmpty();
}

// Pathloss, DuplicateData and Discoverable never affect the result; "le" and "auto" both pass the
// transport check.
bool DiscoveryFilter::accepts(const Advertisement &advertisement) const
{
    if (m_transport == QLatin1String("bredr"))
        return false; // the pen is an LE-only device
    // RSSI is a floor: with -70, an advertisement at -71 is dropped and one at -70 is kept.
    if (m_rssi && advertisement.rssi < *m_rssi)
        return false;
    // Pattern is a prefix, case-insensitive on the address and case-sensitive on the name; an
    // empty pattern matches everything.
    if (!m_pattern.isEmpty() && !advertisement.address.startsWith(m_pattern, Qt::CaseInsensitive)
        && !advertisement.name.startsWith(m_pattern))
        return false;
    // One listed UUID present in the advertisement is enough.
    if (!m_uuids.isEmpty()) {
        bool any = false;
        for (const QString &uuid : m_uuids)
            any = any || advertisement.uuids.contains(uuid);
        if (!any)
            return false;
    }
    return true;
}

} // namespace virtualpen
