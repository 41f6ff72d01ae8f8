#pragma once

#include <QLatin1String>

// The bootloader's GATT layout, in the braced lower-case text form the platform layer compares.
namespace dfu::uuids {

inline QLatin1String service() { return QLatin1String("{0000fe59-0000-1000-8000-00805f9b34fb}"); }
inline QLatin1String controlPoint() { return QLatin1String("{8ec90001-f315-4f60-9fb8-838830daea50}"); }
inline QLatin1String packet() { return QLatin1String("{8ec90002-f315-4f60-9fb8-838830daea50}"); }

} // namespace dfu::uuids
