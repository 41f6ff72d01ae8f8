#include "pen/characteristicwalk.h"

#include "platform/bluetoothledevice.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattcharacteristicsresult.h"
#include "platform/gattdeviceservice.h"
#include "platform/gattdeviceservicesresult.h"
#include "platform/gatttypes.h"

namespace pen {

bool walkCharacteristics(quint64 address, const QString &serviceText, const QString &characteristicText,
                         const CharacteristicAction &action)
{
    bool outcome = false;
    const std::shared_ptr<platform::BluetoothLEDevice> device =
        platform::BluetoothLEDevice::fromBluetoothAddress(address);
    if (!device)
        return false;

    // A result's status is not looked at: a failed one carries an empty list, which matches
    // nothing.
    const std::shared_ptr<platform::GattDeviceServicesResult> services = device->getGattServices();
    if (!services)
        return false;
    for (const std::shared_ptr<platform::GattDeviceService> &service : services->services) {
        if (!service || platform::uuidText(service->uuid()) != serviceText)
            continue;
        const std::shared_ptr<platform::GattCharacteristicsResult> characteristics = service->getCharacteristics();
        if (!characteristics)
            continue;
        for (const std::shared_ptr<platform::GattCharacteristic> &characteristic : characteristics->characteristics) {
            if (characteristic && platform::uuidText(characteristic->uuid()) == characteristicText)
                outcome = action(*characteristic);
        }
    }
    return outcome;
}

} // namespace pen
