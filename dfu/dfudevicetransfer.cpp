// DfuDevice: the object transfer. The init packet goes out as one command object, the image
// as data objects; each object is compared by CRC-32 with what the bootloader received before
// it is executed.
#include "dfu/dfudevice.h"

#include "dfu/dfuanswer.h"
#include "dfu/dfulog.h"
#include "dfu/dfurequest.h"
#include "dfu/dfustate.h"

#include <QString>

#include <zlib.h>

#include <cstdio>
#include <limits>

using dfu::DfuRequest;
using dfu::ObjectType;

namespace {

// Fixed, whatever the connection's MTU: 20 bytes fit the smallest one.
constexpr qint32 packetSize = 20;
// A damaged object is redone once from its start before the transfer gives up.
constexpr int dataObjectAttempts = 2;

// Chains zlib's crc32: starting from 0 and feeding successive chunks gives the same CRC-32 as one
// pass over all the bytes, which is what the bootloader's checksum answer is compared with.
quint32 crcOver(quint32 crc, const char *bytes, qint32 length)
{
    return static_cast<quint32>(crc32(crc, reinterpret_cast<const Bytef *>(bytes), static_cast<uInt>(length)));
}

// Eight zero-padded hex digits, so 0xabcd logs as 0x0000abcd.
QString hex32(quint32 value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

const quint8 *bytesOf(const char *data)
{
    return reinterpret_cast<const quint8 *>(data);
}

} // namespace

// Sends the whole init packet as one command object: receipts off, create with the packet's size,
// the packet bytes, checksum, then execute; the CRC starts at 0 because it covers only this
// object.
bool DfuDevice::transferCommandObject()
{
    const QString context = QStringLiteral("command object (%1 bytes)").arg(initPacketSize);
    quint32 crc = 0;
    setReceiptNotificationOff();
    if (!acknowledged(DfuRequest::create(ObjectType::Command, static_cast<quint32>(initPacketSize)), context))
        return false;
    // A failed packet write is recorded as ConnectFailed; failures inside acknowledged and
    // checksum record their own state.
    if (!sendInitPacketData(crc))
        return fail(DfuState::ConnectFailed, context + QStringLiteral(": packet write failed"));
    quint32 bootloaderOffset = 0;
    quint32 bootloaderCrc = 0;
    if (!checksum(context, bootloaderOffset, bootloaderCrc))
        return false;
    if (bootloaderCrc != crc) {
        // The state stays as it is, so the worker sends the object again.
        qCInfo(lcDfu).noquote() << QStringLiteral("%1: checksum %2, expected %3").arg(context, hex32(bootloaderCrc), hex32(crc));
        return false;
    }
    // Execute goes out only once the bootloader's CRC equals the one computed over the bytes sent.
    if (!acknowledged(DfuRequest::execute(), context))
        return false;
    qCDebug(lcDfu).noquote() << QStringLiteral("%1: executed").arg(context);
    return true;
}

// Select data object yields the bootloader's maximum object size and the offset it holds; the CRC
// declared here runs across the whole image, object after object.
bool DfuDevice::transferDataObjects()
{
    quint32 crc = 0;
    setReceiptNotificationOff();

    const DfuRequest select = DfuRequest::select(ObjectType::Data);
    QByteArray answer;
    if (!exchange(select, answer, QStringLiteral("image")))
        return false;
    const auto selected = dfu::readSelectAnswer(answer);
    if (!usable(select, selected.fault, QStringLiteral("image")))
        return false;
    const quint32 bootloaderMax = selected.fields.maxObjectSize;
    // Zero is refused because nextObjectSize and sendObjectData divide by maxObjectSize; a value
    // above qint32's maximum could not be stored in it.
    if (bootloaderMax == 0 || bootloaderMax > static_cast<quint32>(std::numeric_limits<qint32>::max()))
        return fail(DfuState::InvalidResponse, QStringLiteral("image: maximum object size %1").arg(bootloaderMax));
    // This also fails an empty image, since with imageSize 0 every offset, 0 included, is out of
    // range.
    if (selected.fields.offset >= static_cast<quint32>(imageSize))
        return fail(DfuState::InvalidResponse, QStringLiteral("image: bootloader holds %1 bytes of a %2-byte image")
                                                   .arg(selected.fields.offset).arg(imageSize));
    maxObjectSize = static_cast<qint32>(bootloaderMax);
    // The init packet just created made the bootloader drop any image it held, so the image
    // goes out from this worker's own offset whatever the answer says it holds.
    qCDebug(lcDfu).noquote() << QStringLiteral("image: %1 bytes in objects of up to %2 bytes; bootloader holds %3")
                                    .arg(imageSize)
                                    .arg(maxObjectSize)
                                    .arg(selected.fields.offset);

    // Goes object by object until nextObjectSize reaches 0 at the image's end, or until a step
    // leaves the SendDataObjects state.
    while (dfuState == DfuState::SendDataObjects && nextObjectSize() > 0) {
        if (!sendDataObject(crc))
            break;
    }
    // The result is read from the state, not from the last call's return, so any step that
    // recorded a failure state makes it false.
    return dfuState == DfuState::SendDataObjects;
}

// The offset and CRC at the object's start are saved so each attempt resends the object from
// scratch; with maxObjectSize 4096 and a 10000-byte image, the object at 8192 is 1808 bytes.
bool DfuDevice::sendDataObject(quint32 &crc)
{
    const qint32 boundaryOffset = offset;
    const quint32 boundaryCrc = crc;
    const qint32 size = nextObjectSize();
    const QString context = QStringLiteral("data object at %1 (%2 bytes)").arg(boundaryOffset).arg(size);

    for (int attempt = 1; attempt <= dataObjectAttempts; ++attempt) {
        // Create puts the bootloader back at the last executed object: so does this.
        offset = boundaryOffset;
        crc = boundaryCrc;
        if (!acknowledged(DfuRequest::create(ObjectType::Data, static_cast<quint32>(size)), context))
            return false;
        // sendObjectData reports a failure only through the state, hence the check right after it.
        sendObjectData(crc);
        if (dfuState != DfuState::SendDataObjects)
            return false;

        quint32 bootloaderOffset = 0;
        quint32 bootloaderCrc = 0;
        if (!checksum(context, bootloaderOffset, bootloaderCrc))
            return false;
        // When the reported offset is not where this side stopped, the checksum is asked for once
        // more, and that second answer's CRC is used whatever offset it reports.
        if (bootloaderOffset != static_cast<quint32>(offset)) {
            std::fputs("Error, incorrect offset and retry once.", stdout);
            std::fflush(stdout);
            qCInfo(lcDfu).noquote() << QStringLiteral("%1: bootloader offset %2, expected %3; asking again")
                                           .arg(context)
                                           .arg(bootloaderOffset)
                                           .arg(offset);
            if (!checksum(context, bootloaderOffset, bootloaderCrc))
                return false;
        }
        // A matching CRC executes the object; a mismatch goes round again from the saved boundary,
        // and after the second mismatch the transfer ends with ChecksumMismatch.
        if (bootloaderCrc == crc) {
            if (!acknowledged(DfuRequest::execute(), context))
                return false;
            qCDebug(lcDfu).noquote() << QStringLiteral("%1: executed").arg(context);
            return true;
        }
        qCInfo(lcDfu).noquote() << QStringLiteral("%1: checksum %2, expected %3, on attempt %4")
                                       .arg(context, hex32(bootloaderCrc), hex32(crc))
                                       .arg(attempt);
    }
    return fail(DfuState::ChecksumMismatch,
                context + QStringLiteral(": checksum differs after %1 attempts").arg(dataObjectAttempts));
}

bool DfuDevice::sendInitPacketData(quint32 &crc)
{
    // Sends no more than the init packet holds, even when initPacketSize is larger, and the CRC
    // covers just those bytes; chunks are 20 bytes, so a 50-byte packet goes out as 20, 20 and 10.
    const qint32 length = qMin(initPacketSize, static_cast<qint32>(initPacket.size()));
    for (qint32 at = 0; at < length; at += packetSize) {
        const qint32 chunk = qMin(packetSize, length - at);
        crc = crcOver(crc, initPacket.constData() + at, chunk);
        if (!writePacket(bytesOf(initPacket.constData() + at), chunk))
            return false;
    }
    return true;
}

void DfuDevice::sendObjectData(quint32 &crc)
{
    if (offset >= imageSize)
        return;
    // Worked in 64 bits so that offset plus room cannot overflow qint32; at offset 8192 with
    // maxObjectSize 4096 this gives 12288, which is capped to 10000 for a 10000-byte image, and
    // starting at offset 5000 it gives 5000 + 3192 = 8192.
    const qint64 nextBoundary = offset + (static_cast<qint64>(maxObjectSize) - offset % maxObjectSize);
    const qint32 objectEnd = static_cast<qint32>(qMin<qint64>(nextBoundary, imageSize));
    while (offset < objectEnd && dfuState == DfuState::SendDataObjects) {
        const qint32 chunk = qMin(packetSize, objectEnd - offset);
        // A vanished device is not written to thousands more times.
        if (!writePacket(bytesOf(image.constData() + offset), chunk)) {
            fail(DfuState::ConnectFailed, QStringLiteral("image: packet write at %1 failed").arg(offset));
            return;
        }
        // The CRC and offset advance only after a successful write, so they describe exactly what
        // was sent.
        crc = crcOver(crc, image.constData() + offset, chunk);
        offset += chunk;
        // Percent of the image sent, emitted after every packet: offset 5000 of 10000 gives 50.0.
        const float value = static_cast<float>(offset) * 100.0f / static_cast<float>(imageSize);
        emit uploadProgress(value);
    }
}

qint32 DfuDevice::nextObjectSize()
{
    // Also stores remaining and objectRoom on the object, and needs a nonzero maxObjectSize; at
    // offset 8192 with imageSize 10000 and maxObjectSize 4096, remaining is 1808, room is 4096 and
    // the result is 1808.
    remaining = imageSize - offset;
    objectRoom = maxObjectSize - offset % maxObjectSize;
    return qMin(remaining, objectRoom);
}

void DfuDevice::setReceiptNotificationOff()
{
    // The bootloader starts with receipts off, so an answer lost here costs nothing: the
    // outcome is logged and the phase goes on in its own state.
    const qint32 phase = dfuState;
    const DfuRequest request = DfuRequest::setReceiptNotification(0);
    QByteArray answer;
    if (!exchange(request, answer, QStringLiteral("start of phase"))) {
        qCInfo(lcDfu).noquote() << QStringLiteral("%1: going on without it").arg(QLatin1String(request.name()));
        dfuState = phase;
        return;
    }
    // A fault in this acknowledgement is only logged and never goes through usable, so it cannot
    // stop the transfer.
    const auto fault = dfu::readAcknowledgement(answer, request.opcode()).fault;
    if (fault.kind != dfu::AnswerFault::Kind::None)
        qCInfo(lcDfu).noquote() << QStringLiteral("%1: %2; going on").arg(QLatin1String(request.name()), fault.toString());
}

bool DfuDevice::exchange(const DfuRequest &request, QByteArray &answer, const QString &context)
{
    // On failure writeControlPoint has already recorded dfuState, and its message names the cause
    // in this log line.
    if (writeControlPoint(bytesOf(request.bytes().constData()), request.bytes().size(), answer))
        return true;
    qCInfo(lcDfu).noquote() << QStringLiteral("%1: %2: %3")
                                   .arg(context, QLatin1String(request.name()), QLatin1String(DfuState::message(dfuState)));
    return false;
}

bool DfuDevice::acknowledged(const DfuRequest &request, const QString &context)
{
    QByteArray answer;
    if (!exchange(request, answer, context))
        return false;
    return usable(request, dfu::readAcknowledgement(answer, request.opcode()).fault, context);
}

// The outputs are written only on success, so a failed call leaves the caller's values as they
// were.
bool DfuDevice::checksum(const QString &context, quint32 &bootloaderOffset, quint32 &bootloaderCrc)
{
    const DfuRequest request = DfuRequest::calculateChecksum();
    QByteArray answer;
    if (!exchange(request, answer, context))
        return false;
    const auto parsed = dfu::readChecksumAnswer(answer);
    if (!usable(request, parsed.fault, context))
        return false;
    bootloaderOffset = parsed.fields.offset;
    bootloaderCrc = parsed.fields.crc;
    return true;
}

bool DfuDevice::usable(const DfuRequest &request, const dfu::AnswerFault &fault, const QString &context)
{
    if (fault.kind == dfu::AnswerFault::Kind::None)
        return true;
    const QString reason = QStringLiteral("%1: %2: %3").arg(context, QLatin1String(request.name()), fault.toString());
    // A refusal from the bootloader and every other fault kind map to two different failure
    // states, and so to two different messages.
    return fail(fault.kind == dfu::AnswerFault::Kind::Refused ? DfuState::BootloaderRefused : DfuState::InvalidResponse,
                reason);
}
