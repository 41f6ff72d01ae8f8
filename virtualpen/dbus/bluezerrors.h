#pragma once

#include "virtualpen/pentypes.h"

#include <QDBusMessage>

namespace virtualpen {

// Every error the pen's D-Bus face answers, with the names and texts bluetoothd 5.66 uses, in
// one place so that no handler invents its own.
class BluezErrors
{
public:
    static QDBusMessage failed(const QDBusMessage &call, const QString &text);
    static QDBusMessage inProgress(const QDBusMessage &call);           // "In Progress"
    static QDBusMessage busy(const QDBusMessage &call);                 // "Operation already in progress"
    static QDBusMessage invalidArguments(const QDBusMessage &call);     // generic text
    static QDBusMessage invalidArguments(const QDBusMessage &call, const QString &text);
    static QDBusMessage notPermitted(const QDBusMessage &call, const QString &text);
    static QDBusMessage notAuthorized(const QDBusMessage &call);
    static QDBusMessage notSupported(const QDBusMessage &call);
    static QDBusMessage notConnected(const QDBusMessage &call);
    static QDBusMessage notReady(const QDBusMessage &call);
    static QDBusMessage doesNotExist(const QDBusMessage &call);

    // The reply bluetoothd gives when the peripheral answers an ATT request with an error.
    static QDBusMessage fromAttError(const QDBusMessage &call, quint8 attError);
    // The ATT error code behind each outcome the pen reports; a lost link fails pending
    // requests with 0x0e (unlikely error), as the ATT layer does on disconnection.
    static quint8 attErrorOf(AttStatus status);
    static constexpr quint8 attUnlikelyError = 0x0e;

    // What libdbus answers itself when no object handles a call: unknown paths, methods and
    // argument signatures alike.
    static QDBusMessage unknownMethod(const QDBusMessage &call);
    // The property errors of bluetoothd's D-Bus helper.
    static QDBusMessage noSuchInterface(const QDBusMessage &call, const QString &interface);
    static QDBusMessage noSuchProperty(const QDBusMessage &call, const QString &property);
    static QDBusMessage propertyReadOnly(const QDBusMessage &call, const QString &property);
};

} // namespace virtualpen
