#pragma once

#include "platform/gatttypes.h"

class QDBusMessage;
class QString;

namespace platform::bluez {

// The one place where BlueZ's and the bus's answers become communication statuses.
// NotPermitted/NotAuthorized (and a bus policy refusal) are AccessDenied; any other
// org.bluez.Error, ATT errors included, is a ProtocolError; an unanswered call, an object or
// service that is not there, or a bus that cannot be reached is Unreachable.
GattCommunicationStatus statusOfError(const QString &errorName);

// Success for a method return; the mapped status for an error; Unreachable for anything else.
GattCommunicationStatus statusOfReply(const QDBusMessage &reply);

} // namespace platform::bluez
