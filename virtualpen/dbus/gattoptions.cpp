/*
 * Parses a GATT options dictionary that arrives either as a raw QDBusArgument from the bus or
 * already as a QVariantMap.
 */
#include "virtualpen/dbus/gattoptions.h"

#include <QDBusArgument>
#include <QVariantMap>

namespace virtualpen {

std::optional<GattOptions> GattOptions::parse(const QVariant &dictionary)
{
    QVariantMap map;
    if (dictionary.canConvert<QDBusArgument>())
        map = qdbus_cast<QVariantMap>(dictionary.value<QDBusArgument>());
    else
        map = dictionary.toMap();
    GattOptions options;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Keys match case-insensitively. One value of the wrong type rejects the whole dictionary;
        // an offset sent as uint32, for example, gives nullopt.
        if (it.key().compare(QLatin1String("offset"), Qt::CaseInsensitive) == 0) {
            if (it.value().userType() != QMetaType::UShort)
                return std::nullopt;
            options.offset = it.value().value<quint16>();
        } else if (it.key().compare(QLatin1String("type"), Qt::CaseInsensitive) == 0) {
            if (it.value().userType() != QMetaType::QString)
                return std::nullopt;
            options.type = it.value().toString();
        }
    }
    return options;
}

} // namespace virtualpen
