#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace platform {
class GattCharacteristic;
}

namespace pen {

using CharacteristicAction = std::function<bool(platform::GattCharacteristic &)>;

// Connects to the device at `address` and runs `action` on every characteristic whose UUID
// text is `characteristicText` in every service whose UUID text is `serviceText`, in the
// order the device lists them. Nothing stops the walk early: each match is acted on and the
// last action's result is the answer. False when the device, a matching service or a matching
// characteristic is missing, or the platform could not answer. Every handle is released
// before it returns; the device is not kept open.
bool walkCharacteristics(quint64 address, const QString &serviceText, const QString &characteristicText,
                         const CharacteristicAction &action);

} // namespace pen
