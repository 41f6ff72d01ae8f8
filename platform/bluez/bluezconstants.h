#pragma once

#include <QString>

namespace platform::bluez {

// Names of BlueZ's D-Bus API (doc/*-api.txt of BlueZ 5.66).
namespace Name {
inline const QString service = QStringLiteral("org.bluez");
inline const QString objectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString adapter = QStringLiteral("org.bluez.Adapter1");
inline const QString device = QStringLiteral("org.bluez.Device1");
inline const QString gattService = QStringLiteral("org.bluez.GattService1");
inline const QString gattCharacteristic = QStringLiteral("org.bluez.GattCharacteristic1");
} // namespace Name

// How long each kind of call may take before it counts as unanswered. A few seconds for a
// plain call; a connection may take BlueZ several seconds to set up and longer to resolve
// services; BlueZ answers Disconnect only after it has waited about 2 s for the link to drop.
struct BluezTimeouts
{
    int callMs = 5000;
    int connectMs = 15000; // Connect and the wait for ServicesResolved together
    int disconnectMs = 4000;
};

} // namespace platform::bluez
