// The bootloader emulator's request handling: any sequence of control point writes, packet
// writes, subscription changes and lost links. Each answer must be a well-formed response.
#include "fuzzrecords.h"
#include "trustingvalidator.h"

#include "bootloader/securedfubootloader.h"
#include "defaultinitpacketvalidator.h"

#include <cstdint>
#include <cstdlib>

namespace {

// A response without a notification passes. One that carries a notification must be at least three
// bytes long and start with the byte 0x60, or the run aborts so the fuzzer keeps the input as a
// crash.
void checkResponse(const virtualpen::SecureDfuBootloader::Response &response)
{
    if (!response.notification)
        return;
    const QByteArray &answer = *response.notification;
    if (answer.size() < 3 || quint8(answer.at(0)) != 0x60)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const auto validator =
        std::make_shared<TrustingValidator>(virtualpen::defaultInitPacketValidator());
    FuzzRecords records(data, size);
    // The first byte picks the settings. An odd byte sets the bank size to sixteen times its
    // value, so 0x21 (33) gives 528. An even byte or an empty input keeps the defaults.
    const std::optional<quint8> settingsByte = records.nextByte();
    virtualpen::SecureDfuBootloader::Settings settings;
    if (settingsByte && (*settingsByte & 1))
        settings.bankSize = quint32(*settingsByte) * 16;
    virtualpen::SecureDfuBootloader bootloader(validator, settings);
    bootloader.setNotificationsEnabled(true);

    // Every later byte picks an operation by its value mod 4. Cases 0 and 1 then take one record
    // as the request or packet, and do nothing if the input has run out.
    while (const std::optional<quint8> operation = records.nextByte()) {
        switch (*operation % 4) {
        case 0:
            if (const std::optional<QByteArray> request = records.next())
                checkResponse(bootloader.controlPointWrite(*request));
            break;
        case 1:
            if (const std::optional<QByteArray> packet = records.next())
                checkResponse(bootloader.packetWrite(*packet));
            break;
        case 2:
            // Bit 2 of the byte chooses on or off: 2 disables notifications, 6 enables them.
            bootloader.setNotificationsEnabled(*operation & 4);
            break;
        default:
            bootloader.linkLost();
            break;
        }
        // After every operation, the executed offset may not pass the data offset, and the
        // received image must hold exactly data-offset bytes.
        if (bootloader.executedDataOffset() > bootloader.dataOffset()
            || bootloader.receivedImage().size() != int(bootloader.dataOffset()))
            std::abort();
    }
    return 0;
}
