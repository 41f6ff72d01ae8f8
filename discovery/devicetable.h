#pragma once

#include "discovery/discovereddevice.h"

#include <QVector>

namespace platform {
struct DeviceInformation;
struct DeviceInformationUpdate;
} // namespace platform

// The rules by which the watcher's reports change the discovered-device table. The caller
// holds the table's lock around each call.
namespace discovery {

// Records an endpoint named like the pen: paired ones at the front (newest first), others
// appended. Other names get no record; an id already present is not looked for.
void addDevice(QVector<DiscoveredDevice> &table, const platform::DeviceInformation &endpoint);

// Gives the first record with the update's id a signal strength and pairing state when the
// update carries them. Records never move; names and addresses never change.
void updateDevice(QVector<DiscoveredDevice> &table, const platform::DeviceInformationUpdate &update);

// Erases the first record with the update's id.
void removeDevice(QVector<DiscoveredDevice> &table, const platform::DeviceInformationUpdate &update);

} // namespace discovery
