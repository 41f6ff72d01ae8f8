/*
 * Builds the control point requests of the object protocol: each starts with its opcode byte,
 * followed by any parameters in little-endian order, and carries a fixed name for the log.
 */
#include "dfu/dfurequest.h"

#include <utility>

namespace dfu {

namespace {

QByteArray header(Opcode opcode)
{
    return QByteArray(1, static_cast<char>(byteOf(opcode)));
}

// Least significant byte first: 4096 with length 4 appends 00 10 00 00, so creating a 4096-byte
// data object sends 01 02 00 10 00 00.
void appendLittleEndian(QByteArray &bytes, quint32 value, int length)
{
    for (int i = 0; i < length; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

// Each caller below passes a string literal as the name, so the stored pointer stays valid for the
// program's life.
DfuRequest::DfuRequest(Opcode opcode, QByteArray bytes, const char *name)
    : requestOpcode(opcode), requestBytes(std::move(bytes)), requestName(name)
{
}

DfuRequest DfuRequest::setReceiptNotification(quint16 interval)
{
    QByteArray bytes = header(Opcode::SetReceiptNotification);
    // An interval of 0, as the transfer sends, gives the three bytes 02 00 00.
    appendLittleEndian(bytes, interval, 2);
    return DfuRequest(Opcode::SetReceiptNotification, bytes, "set receipt notification");
}

DfuRequest DfuRequest::select(ObjectType type)
{
    QByteArray bytes = header(Opcode::SelectObject);
    bytes.append(static_cast<char>(byteOf(type)));
    return DfuRequest(Opcode::SelectObject, bytes,
                      type == ObjectType::Command ? "select command object" : "select data object");
}

DfuRequest DfuRequest::create(ObjectType type, quint32 size)
{
    QByteArray bytes = header(Opcode::CreateObject);
    bytes.append(static_cast<char>(byteOf(type)));
    appendLittleEndian(bytes, size, 4);
    return DfuRequest(Opcode::CreateObject, bytes,
                      type == ObjectType::Command ? "create command object" : "create data object");
}

DfuRequest DfuRequest::calculateChecksum()
{
    return DfuRequest(Opcode::CalculateChecksum, header(Opcode::CalculateChecksum), "calculate checksum");
}

DfuRequest DfuRequest::execute()
{
    return DfuRequest(Opcode::Execute, header(Opcode::Execute), "execute");
}

} // namespace dfu
