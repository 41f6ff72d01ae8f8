/*
 * Builds the D-Bus error replies the pen's service sends, each addressed back to the given call.
 * Most use the org.bluez.Error. prefix with a fixed or caller-given text. fromAttError turns an
 * ATT error code into one of those replies, and attErrorOf turns the pen's AttStatus into such a
 * code, so a failed pen operation can be answered by passing one's result to the other. The last
 * four replies use the standard org.freedesktop.DBus.Error names instead of the prefix.
 */
#include "virtualpen/dbus/bluezerrors.h"

namespace virtualpen {

namespace {

// Joins the prefix and the short name, so "NotPermitted" gives org.bluez.Error.NotPermitted.
QDBusMessage bluezError(const QDBusMessage &call, const char *name, const QString &text)
{
    return call.createErrorReply(QStringLiteral("org.bluez.Error.") + QLatin1String(name), text);
}

} // namespace

QDBusMessage BluezErrors::failed(const QDBusMessage &call, const QString &text)
{
    return bluezError(call, "Failed", text);
}

QDBusMessage BluezErrors::inProgress(const QDBusMessage &call)
{
    return bluezError(call, "InProgress", QStringLiteral("In Progress"));
}

QDBusMessage BluezErrors::busy(const QDBusMessage &call)
{
    // Shares the InProgress name with inProgress() and differs only in its text, so a client can
    // tell the two apart only by the message.
    return bluezError(call, "InProgress", QStringLiteral("Operation already in progress"));
}

QDBusMessage BluezErrors::invalidArguments(const QDBusMessage &call)
{
    return invalidArguments(call, QStringLiteral("Invalid arguments in method call"));
}

QDBusMessage BluezErrors::invalidArguments(const QDBusMessage &call, const QString &text)
{
    return bluezError(call, "InvalidArguments", text);
}

QDBusMessage BluezErrors::notPermitted(const QDBusMessage &call, const QString &text)
{
    return bluezError(call, "NotPermitted", text);
}

QDBusMessage BluezErrors::notAuthorized(const QDBusMessage &call)
{
    return bluezError(call, "NotAuthorized", QStringLiteral("Operation Not Authorized"));
}

QDBusMessage BluezErrors::notSupported(const QDBusMessage &call)
{
    return bluezError(call, "NotSupported", QStringLiteral("Operation is not supported"));
}

QDBusMessage BluezErrors::notConnected(const QDBusMessage &call)
{
    return bluezError(call, "NotConnected", QStringLiteral("Not Connected"));
}

QDBusMessage BluezErrors::notReady(const QDBusMessage &call)
{
    return bluezError(call, "NotReady", QStringLiteral("Resource Not Ready"));
}

QDBusMessage BluezErrors::doesNotExist(const QDBusMessage &call)
{
    return bluezError(call, "DoesNotExist", QStringLiteral("Does Not Exist"));
}

QDBusMessage BluezErrors::fromAttError(const QDBusMessage &call, quint8 attError)
{
    // Codes with no case here fall through to the generic Failed reply that shows the code, e.g.
    // the 0x01 that attErrorOf gives for InvalidHandle.
    switch (attError) {
    case 0x02:
        return notPermitted(call, QStringLiteral("Read not permitted"));
    case 0x03:
        return notPermitted(call, QStringLiteral("Write not permitted"));
    case 0x05: // insufficient authentication
    case 0x0f: // insufficient encryption
    case 0x0c: // insufficient encryption key size
        return notPermitted(call, QStringLiteral("Not paired"));
    case 0x07:
        return invalidArguments(call, QStringLiteral("Invalid offset"));
    case 0x0d:
        return invalidArguments(call, QStringLiteral("Invalid Length"));
    case 0x08:
        return notAuthorized(call);
    case 0x06:
        return notSupported(call);
    // A zero code, which attErrorOf gives for Success, still becomes a Failed reply: this function
    // never answers with success.
    case 0x00:
        return failed(call, QStringLiteral("Operation failed"));
    default:
        break;
    }
    // The code is printed as two lowercase hex digits padded with zero, so 0x0e reads "Operation
    // failed with ATT error: 0x0e".
    return failed(call, QStringLiteral("Operation failed with ATT error: 0x%1")
                            .arg(attError, 2, 16, QLatin1Char('0')));
}

quint8 BluezErrors::attErrorOf(AttStatus status)
{
    switch (status) {
    case AttStatus::Success: return 0x00;
    // fromAttError has no case for this code, so an unreachable pen is answered with the generic
    // text.
    case AttStatus::Unreachable: return attUnlikelyError;
    case AttStatus::ReadNotPermitted: return 0x02;
    case AttStatus::WriteNotPermitted: return 0x03;
    case AttStatus::RequestNotSupported: return 0x06;
    case AttStatus::InvalidHandle: return 0x01;
    case AttStatus::InvalidAttributeValueLength: return 0x0d;
    // fromAttError has no case for this code either, so it also ends in the generic Failed text.
    case AttStatus::CccdImproperlyConfigured: return 0xfd;
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it is
    // reported as Unreachable is.
    return attUnlikelyError;
}

QDBusMessage BluezErrors::unknownMethod(const QDBusMessage &call)
{
    // The text names the call's member, signature and interface in that order and ends with a
    // newline.
    return call.createErrorReply(
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
        QStringLiteral("Method \"%1\" with signature \"%2\" on interface \"%3\" doesn't exist\n")
            .arg(call.member(), call.signature(), call.interface()));
}

QDBusMessage BluezErrors::noSuchInterface(const QDBusMessage &call, const QString &interface)
{
    return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                 QStringLiteral("No such interface '%1'").arg(interface));
}

QDBusMessage BluezErrors::noSuchProperty(const QDBusMessage &call, const QString &property)
{
    return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                 QStringLiteral("No such property '%1'").arg(property));
}

QDBusMessage BluezErrors::propertyReadOnly(const QDBusMessage &call, const QString &property)
{
    return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly"),
                                 QStringLiteral("Property '%1' is not writable").arg(property));
}

} // namespace virtualpen
