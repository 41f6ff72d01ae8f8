#pragma once

#include <functional>
#include <memory>

class QObject;

// The Bluetooth LE platform layer: a small synchronous API (BluetoothLEDevice, GattDeviceService,
// GattCharacteristic, DeviceInformation/DeviceWatcher) over one process-wide backend.
namespace platform {

class Backend;

// Brings the layer up. Call before the application object exists, and call uninitialize() only
// when this returned true. Without an installed backend the default one for this system is
// chosen.
bool initialize();
// Delivers the events already queued (their handlers still count as on the event thread, so
// they may remove themselves or others) and refuses new ones. Never call it from a handler.
void uninitialize();
bool isInitialized();

// Replaces the process-wide backend (tests install the virtual pen's before building the
// window). Handles obtained from the previous backend keep working against it.
void installBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();

// Event delivery on the layer's own thread, in posting order. False when the layer is not
// initialised or no application object exists yet; the event is then dropped.
bool postEvent(std::function<void()> event);
bool isEventThread();
// An object living in the event thread, for backends that need a Qt event loop there.
QObject *eventContext();

} // namespace platform
