/*
 * Registers the two nested map types with Qt D-Bus so they can be marshalled in messages.
 */
#include "virtualpen/dbus/dbustypes.h"

#include <QDBusMetaType>

namespace virtualpen {

void registerDbusTypes()
{
    qDBusRegisterMetaType<InterfaceProperties>();
    qDBusRegisterMetaType<ManagedObjects>();
}

} // namespace virtualpen
