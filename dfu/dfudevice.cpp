// DfuDevice: its life as a state machine, the package it sends and the two ways it ends.
#include "dfu/dfudevice.h"

#include "dfu/dfulog.h"
#include "dfu/dfustate.h"

#include <QFile>
#include <QString>

#include <limits>

namespace {

const QString initPacketPath = QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/Nibox-Ori.dat");
const QString imagePath = QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/Nibox-Ori.bin");

// A damaged command object is sent again, but a link that damages it every time must not keep
// the transfer going for ever.
constexpr int maxCommandObjectRepeats = 3;

// Leaves `buffer` and `size` alone when the file cannot be opened.
void readPackageFile(const QString &path, QByteArray &buffer, qint32 &size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcDfu).noquote() << QStringLiteral("package: %1 cannot be opened").arg(path);
        return;
    }
    if (file.size() > std::numeric_limits<qint32>::max()) {
        qCDebug(lcDfu).noquote() << QStringLiteral("package: %1 is too large").arg(path);
        return;
    }
    size = static_cast<qint32>(file.size());
    buffer.resize(size);
    file.read(buffer.data(), size);
}

} // namespace

DfuDevice::DfuDevice(quint64 bluetoothAddress)
    : QObject(nullptr), address(bluetoothAddress)
{
}

DfuDevice::~DfuDevice()
{
    // The handler points at this object: it must be gone before any member is.
    releaseLink();
}

void DfuDevice::startDFU()
{
    dfuState = DfuState::Init;
    for (;;) {
        switch (dfuState) {
        case DfuState::Init:
            dfuState = DfuState::LoadFiles;
            break;
        case DfuState::LoadFiles:
            dfuState = loadDfuFiles() ? DfuState::Connect : DfuState::FileCheckFailed;
            break;
        case DfuState::Connect:
            dfuState = connectDevice(address) ? DfuState::EnableNotification : DfuState::ServiceFailed;
            break;
        case DfuState::EnableNotification:
            dfuState = enableNotification() ? DfuState::SendCommandObject : DfuState::EnableNotificationFailed;
            break;
        case DfuState::SendCommandObject:
            if (transferCommandObject())
                dfuState = DfuState::SendDataObjects;
            else if (dfuState == DfuState::SendCommandObject && ++commandObjectRepeats > maxCommandObjectRepeats)
                fail(DfuState::ChecksumMismatch,
                     QStringLiteral("command object: checksum still differs after %1 repeats").arg(maxCommandObjectRepeats));
            break;
        case DfuState::SendDataObjects:
            if (transferDataObjects())
                dfuState = DfuState::Completed;
            break;
        case DfuState::Completed:
            finishDfu();
            return;
        default:
            reportDfuError();
            return;
        }
    }
}

bool DfuDevice::loadDfuFiles()
{
    readPackageFile(initPacketPath, initPacket, initPacketSize);
    readPackageFile(imagePath, image, imageSize);
    qCDebug(lcDfu).noquote() << QStringLiteral("package: init packet %1 bytes, image %2 bytes").arg(initPacketSize).arg(imageSize);
    return !initPacket.isEmpty() && !image.isEmpty();
}

void DfuDevice::finishDfu()
{
    releaseLink();
    qCInfo(lcDfu) << "transfer completed";
    emit dfuUploadCompleted();
}

void DfuDevice::reportDfuError()
{
    // Released at once, so a next transfer in this run finds the bootloader free.
    releaseLink();
    const QString message = tr(DfuState::message(dfuState));
    qCInfo(lcDfu).noquote() << QStringLiteral("transfer failed in state %1: %2").arg(dfuState).arg(message);
    emit handleDfuError(message);
}

bool DfuDevice::fail(qint32 state, const QString &reason)
{
    qCInfo(lcDfu).noquote() << reason;
    dfuState = state;
    return false;
}
