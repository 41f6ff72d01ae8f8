/*
 * Maps D-Bus replies to GattCommunicationStatus. A method return is Success, an error message is
 * classified by its error name, and every other message type is Unreachable.
 */
#include "platform/bluez/bluezerrors.h"

#include <QDBusMessage>
#include <QString>

namespace platform::bluez {

GattCommunicationStatus statusOfError(const QString &errorName)
{
    static const QString bluezPrefix = QStringLiteral("org.bluez.Error.");
    // These checks come before the prefix test because two of the names carry the org.bluez.Error.
    // prefix and would otherwise become ProtocolError.
    if (errorName == QLatin1String("org.bluez.Error.NotPermitted")
        || errorName == QLatin1String("org.bluez.Error.NotAuthorized")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.AccessDenied"))
        return GattCommunicationStatus::AccessDenied;
    if (errorName.startsWith(bluezPrefix))
        return GattCommunicationStatus::ProtocolError;

    // Errors of the bus itself and of QtDBus meaning nobody answered at that address.
    static const char *const unreachable[] = {
        "org.freedesktop.DBus.Error.NoReply",
        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",
        "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownObject",
        "org.freedesktop.DBus.Error.UnknownInterface",
        "org.freedesktop.DBus.Error.UnknownMethod",
        "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.NoServer",
        "org.freedesktop.DBus.Error.NoNetwork",
        "org.freedesktop.DBus.Error.FileNotFound",
    };
    for (const char *name : unreachable) {
        if (errorName == QLatin1String(name))
            return GattCommunicationStatus::Unreachable;
    }
    // Any other name falls back to ProtocolError; for example,
    // org.freedesktop.DBus.Error.InvalidArgs is not in the list above.
    return GattCommunicationStatus::ProtocolError;
}

GattCommunicationStatus statusOfReply(const QDBusMessage &reply)
{
    switch (reply.type()) {
    case QDBusMessage::ReplyMessage:
        return GattCommunicationStatus::Success;
    case QDBusMessage::ErrorMessage:
        return statusOfError(reply.errorName());
    default:
        return GattCommunicationStatus::Unreachable;
    }
}

} // namespace platform::bluez
