#include "initcommandcheck.h"

#include "initpacketvalidator.h"

namespace virtualpen {

using namespace securedfu;

namespace {

constexpr quint8 applicationType = 0;
constexpr quint8 sha256HashType = 3;
// An application that replaces the SoftDevice lists this first in its requirements.
constexpr quint32 applicationOverwritesSoftDevice = 0;

} // namespace

securedfu::Outcome InitCommandCheck::check(const InitCommandFields &command,
                                           const BootloaderSettings &settings)
{
    // This pen takes application updates only; other types a real bootloader would go on to
    // check against sizes this init command does not carry.
    if (command.firmwareType != applicationType)
        return Outcome::extended(ExtendedError::InitCommandInvalid);
    if (command.hashType != sha256HashType)
        return Outcome::extended(ExtendedError::WrongHashType);
    if (!command.hardwareVersion)
        return Outcome::extended(ExtendedError::InitCommandInvalid);
    if (*command.hardwareVersion != settings.hardwareVersion)
        return Outcome::extended(ExtendedError::HardwareVersionFailure);
    if (!softDeviceRequirementMet(command, settings.softDeviceId))
        return Outcome::extended(ExtendedError::SoftDeviceVersionFailure);
    // Downgrades are prevented; the same version may be installed again.
    if (!command.firmwareVersion)
        return Outcome::extended(ExtendedError::InitCommandInvalid);
    if (*command.firmwareVersion < settings.applicationVersion)
        return Outcome::extended(ExtendedError::FirmwareVersionFailure);
    if (!command.appSize || *command.appSize == 0)
        return Outcome::extended(ExtendedError::InitCommandInvalid);
    if (*command.appSize > settings.bankSize)
        return Outcome::failed(Result::InsufficientResources);
    return {};
}

bool InitCommandCheck::softDeviceRequirementMet(const InitCommandFields &command, quint16 softDeviceId)
{
    const QVector<quint32> &required = command.softDeviceRequired;
    // No requirement, or an application that overwrites the SoftDevice without naming the one
    // it replaces, is taken as it is.
    if (required.isEmpty() || (required.first() == applicationOverwritesSoftDevice && required.size() == 1))
        return true;
    return required.contains(softDeviceId);
}

} // namespace virtualpen
