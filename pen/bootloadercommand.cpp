#include "pen/bootloadercommand.h"

#include "platform/gattcharacteristic.h"

#include <QByteArray>

namespace pen {

bool writeBootloaderCommand(platform::GattCharacteristic &characteristic)
{
    const QByteArray restartIntoBootloader(1, '\0');
    return characteristic.writeValue(restartIntoBootloader, platform::GattWriteOption::WriteWithoutResponse)
        == platform::GattCommunicationStatus::Success;
}

} // namespace pen
