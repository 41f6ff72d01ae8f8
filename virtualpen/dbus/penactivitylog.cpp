/*
 * Turns pen events into lines passed to a sink, each prefixed with the seconds since construction.
 * Reads, writes, notification switches and notifications are described per device. The
 * bootloader's control point requests and answers are decoded by opcode and result. Writes to the
 * DFU packet characteristic are not logged one by one but summed into a pending count, which
 * flushData emits as one line before the next line or when another device starts sending data.
 */
#include "virtualpen/dbus/penactivitylog.h"

#include "virtualpen/bootloader/securedfucodes.h"
#include "virtualpen/penuuids.h"

#include <QTextStream>
#include <QUuid>
#include <QtEndian>

#include <cstdio>

namespace virtualpen {

namespace {

using namespace securedfu;

// Long values are cut, so that one line stays one line of a terminal.
QString hex(const QByteArray &bytes)
{
    // Example: a 30-byte value shows its first 24 bytes in hex followed by " ... (30 bytes)".
    constexpr int shown = 24;
    if (bytes.size() <= shown)
        return QString::fromLatin1(bytes.toHex(' '));
    return QStringLiteral("%1 ... (%2 bytes)").arg(QString::fromLatin1(bytes.left(shown).toHex(' '))).arg(bytes.size());
}

quint32 le32(const QByteArray &bytes, int at)
{
    // A read past the end gives 0 instead of failing; for example, at = 2 needs at least 6 bytes.
    return bytes.size() >= at + 4 ? qFromLittleEndian<quint32>(bytes.constData() + at) : 0;
}

QString objectName(quint8 type)
{
    switch (type) {
    case byteOf(ObjectType::Command): return QStringLiteral("command object");
    case byteOf(ObjectType::Data): return QStringLiteral("data object");
    default: break;
    }
    // Unknown values print as two hex digits, for example type 3 gives "object of type 0x03".
    return QStringLiteral("object of type 0x%1").arg(type, 2, 16, QLatin1Char('0'));
}

QString opcodeName(quint8 opcode)
{
    switch (opcode) {
    case byteOf(Opcode::ProtocolVersion): return QStringLiteral("Protocol version");
    case byteOf(Opcode::CreateObject): return QStringLiteral("Create");
    case byteOf(Opcode::SetReceiptNotification): return QStringLiteral("Set receipt notification");
    case byteOf(Opcode::CalculateChecksum): return QStringLiteral("Calculate checksum");
    case byteOf(Opcode::Execute): return QStringLiteral("Execute");
    case byteOf(Opcode::SelectObject): return QStringLiteral("Select");
    case byteOf(Opcode::GetMtu): return QStringLiteral("Get MTU");
    case byteOf(Opcode::WriteObject): return QStringLiteral("Write");
    case byteOf(Opcode::Ping): return QStringLiteral("Ping");
    case byteOf(Opcode::HardwareVersion): return QStringLiteral("Hardware version");
    case byteOf(Opcode::FirmwareVersion): return QStringLiteral("Firmware version");
    case byteOf(Opcode::Abort): return QStringLiteral("Abort");
    default: break;
    }
    return QStringLiteral("opcode 0x%1").arg(opcode, 2, 16, QLatin1Char('0'));
}

QString resultName(quint8 result)
{
    switch (result) {
    case byteOf(Result::Invalid): return QStringLiteral("invalid code");
    case byteOf(Result::Success): return QStringLiteral("success");
    case byteOf(Result::OpcodeNotSupported): return QStringLiteral("opcode not supported");
    case byteOf(Result::InvalidParameter): return QStringLiteral("invalid parameter");
    case byteOf(Result::InsufficientResources): return QStringLiteral("insufficient resources");
    case byteOf(Result::InvalidObject): return QStringLiteral("invalid object");
    case byteOf(Result::UnsupportedType): return QStringLiteral("unsupported type");
    case byteOf(Result::OperationNotPermitted): return QStringLiteral("operation not permitted");
    case byteOf(Result::OperationFailed): return QStringLiteral("operation failed");
    case byteOf(Result::ExtendedError): return QStringLiteral("extended error");
    default: break;
    }
    return QStringLiteral("result 0x%1").arg(result, 2, 16, QLatin1Char('0'));
}

QString crcText(quint32 crc)
{
    return QStringLiteral("0x%1").arg(crc, 8, 16, QLatin1Char('0'));
}

} // namespace

PenActivityLog::PenActivityLog(std::function<void(const QString &)> sink) : m_sink(std::move(sink))
{
    if (!m_sink) {
        m_sink = [](const QString &text) {
            QTextStream out(stdout);
            out << text << '\n';
            out.flush();
        };
    }
    // Every timestamp counts from here.
    m_clock.start();
}

void PenActivityLog::line(const QString &text)
{
    // The pending data summary is written first, so it appears before the line that follows it.
    flushData();
    // Elapsed milliseconds are shown as seconds with three decimals in a field nine wide; 12345 ms
    // gives "   12.345".
    m_sink(QStringLiteral("[%1] %2").arg(m_clock.elapsed() / 1000.0, 9, 'f', 3).arg(text));
}

void PenActivityLog::device(const QString &device, const QString &what)
{
    line(device + QStringLiteral(": ") + what);
}

void PenActivityLog::read(const QString &device, const QUuid &characteristic, AttStatus status,
                          const QByteArray &value)
{
    if (status != AttStatus::Success) {
        this->device(device, QStringLiteral("read refused (%1)").arg(QLatin1String(attStatusName(status))));
        return;
    }
    // The firmware version is read little-endian from bytes 5 and 6, so the value needs at least 7
    // bytes.
    if (characteristic == uuids::pnpId() && value.size() >= 7) {
        this->device(device, QStringLiteral("read PnP ID: firmware version %1")
                                 .arg(qFromLittleEndian<quint16>(value.constData() + 5)));
        return;
    }
    this->device(device, QStringLiteral("read %1").arg(hex(value)));
}

void PenActivityLog::write(const QString &device, const QUuid &characteristic, const QByteArray &value,
                           WriteType type)
{
    if (characteristic == uuids::dfuPacket()) {
        // Packets from a different device first close the previous device's running sum.
        if (m_dataDevice != device)
            flushData();
        m_dataDevice = device;
        m_dataBytes += value.size();
        // Nothing is printed yet; the count waits for flushData.
        ++m_dataPackets;
        return;
    }
    const QString how = type == WriteType::WithResponse ? QStringLiteral("request") : QStringLiteral("command");
    if (characteristic == uuids::dfuControlPoint()) {
        this->device(device, QStringLiteral("%1 (%2)").arg(describeRequest(value), how));
        return;
    }
    if (characteristic == uuids::penCommand()) {
        // A single zero byte is the only value described as a restart command.
        const QString meaning = value == QByteArray(1, '\0') ? QStringLiteral(": restart into the bootloader")
                                                             : QStringLiteral(": not a command the pen knows");
        this->device(device, QStringLiteral("pen command %1 (%2)%3").arg(hex(value), how, meaning));
        return;
    }
    this->device(device, QStringLiteral("write %1 to %2 (%3)")
                             .arg(hex(value), characteristic.toString(QUuid::WithoutBraces), how));
}

void PenActivityLog::notifications(const QString &device, const QUuid &characteristic, bool enabled)
{
    const QString name = characteristic == uuids::dfuControlPoint() ? QStringLiteral("control point")
                                                                   : characteristic.toString(QUuid::WithoutBraces);
    this->device(device, QStringLiteral("notifications of the %1 %2").arg(name, enabled ? QStringLiteral("on")
                                                                                        : QStringLiteral("off")));
}

void PenActivityLog::notification(const QString &device, const QUuid &characteristic, const QByteArray &value)
{
    if (characteristic == uuids::dfuControlPoint()) {
        this->device(device, QStringLiteral("  answer: %1").arg(describeAnswer(value)));
        return;
    }
    this->device(device, QStringLiteral("notification %1").arg(hex(value)));
}

void PenActivityLog::flushData()
{
    // With no packets since the last flush, no line is written.
    if (m_dataPackets == 0)
        return;
    const QString text = QStringLiteral("%1: data, %2 bytes in %3 packets")
                             .arg(m_dataDevice).arg(m_dataBytes).arg(m_dataPackets);
    // The device is kept, so further packets from it start a fresh tally.
    m_dataBytes = 0;
    m_dataPackets = 0;
    // The line goes straight to the sink, because line() would call flushData again.
    m_sink(QStringLiteral("[%1] %2").arg(m_clock.elapsed() / 1000.0, 9, 'f', 3).arg(text));
}

QString PenActivityLog::describeRequest(const QByteArray &request)
{
    if (request.isEmpty())
        return QStringLiteral("empty request");
    const quint8 opcode = quint8(request.at(0));
    switch (opcode) {
    case byteOf(Opcode::CreateObject):
        // Create needs the opcode, a type byte and a 32-bit size: 6 bytes, with the size at offset
        // 2.
        if (request.size() >= 6)
            return QStringLiteral("Create %1 of %2 bytes").arg(objectName(quint8(request.at(1)))).arg(le32(request, 2));
        break;
    case byteOf(Opcode::SelectObject):
        if (request.size() >= 2)
            return QStringLiteral("Select %1").arg(objectName(quint8(request.at(1))));
        break;
    case byteOf(Opcode::SetReceiptNotification):
        if (request.size() >= 3)
            return QStringLiteral("Set receipt notification every %1 packets")
                .arg(qFromLittleEndian<quint16>(request.constData() + 1));
        break;
    default:
        // Other opcodes show by name alone only without parameters; any other case, including
        // too-short known requests, shows the name plus the bytes in hex.
        if (request.size() == 1)
            return opcodeName(opcode);
        break;
    }
    return QStringLiteral("%1, %2").arg(opcodeName(opcode), hex(request));
}

QString PenActivityLog::describeAnswer(const QByteArray &answer)
{
    // The answer layout is byte 0 for the Response opcode, byte 1 for the request's opcode and
    // byte 2 for the result.
    if (answer.size() < 3 || quint8(answer.at(0)) != byteOf(Opcode::Response))
        return QStringLiteral("malformed %1").arg(hex(answer));
    const quint8 opcode = quint8(answer.at(1));
    const quint8 result = quint8(answer.at(2));
    QString text = QStringLiteral("%1: %2").arg(opcodeName(opcode), resultName(result));
    // An extended error carries its code in one more byte, at offset 3.
    if (result == byteOf(Result::ExtendedError) && answer.size() >= 4)
        return text + QStringLiteral(" 0x%1").arg(quint8(answer.at(3)), 2, 16, QLatin1Char('0'));
    if (result != byteOf(Result::Success))
        return text;
    // A Select answer holds the max size at offset 3, the offset at 7 and the crc at 11, so it
    // needs 15 bytes.
    if (opcode == byteOf(Opcode::SelectObject) && answer.size() >= 15)
        return text + QStringLiteral(", max size %1, offset %2, crc %3")
                          .arg(le32(answer, 3)).arg(le32(answer, 7)).arg(crcText(le32(answer, 11)));
    // A checksum answer holds the offset at 3 and the crc at 7, so it needs 11 bytes.
    if (opcode == byteOf(Opcode::CalculateChecksum) && answer.size() >= 11)
        return text + QStringLiteral(", offset %1, crc %2").arg(le32(answer, 3)).arg(crcText(le32(answer, 7)));
    // Any other successful answer shows its trailing bytes in hex.
    if (answer.size() > 3)
        return text + QStringLiteral(", ") + hex(answer.mid(3));
    return text;
}

} // namespace virtualpen
