#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace platform {
class DeviceWatcher;
}

// The one watcher the window runs: Bluetooth LE association endpoints (paired devices and
// devices heard advertising) with the three properties the device table reads.
namespace discovery {

// Matches endpoints of the Bluetooth LE protocol only.
inline const QString bluetoothLeEndpointSelector =
    QStringLiteral("(System.Devices.Aep.ProtocolId:=\"{bb7bb05e-5972-42b5-94fc-76eaa7084d49}\")");

// Address, signal strength, pairing state, in that order.
QStringList endpointProperties();

// A new watcher in status Created; never null.
std::shared_ptr<platform::DeviceWatcher> createEndpointWatcher();

} // namespace discovery
