/*
 * Holds GattLink's virtual destructor, defined once outside the header.
 */
#include "virtualpen/dbus/gattlink.h"

namespace virtualpen {

GattLink::~GattLink() = default;

} // namespace virtualpen
