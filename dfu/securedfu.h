#pragma once

#include <QtGlobal>

// The numbers of the Secure DFU object protocol that this client speaks on the bootloader's
// control point. Kept apart from any bootloader implementation so the two check each other.
namespace dfu {

enum class Opcode : quint8 {
    CreateObject = 0x01,
    SetReceiptNotification = 0x02,
    CalculateChecksum = 0x03,
    Execute = 0x04,
    SelectObject = 0x06,
    Response = 0x60, // first byte of every answer
};

enum class ObjectType : quint8 { Command = 0x01, Data = 0x02 };

enum class ResultCode : quint8 {
    Invalid = 0x00,
    Success = 0x01,
    OpcodeNotSupported = 0x02,
    InvalidParameter = 0x03,
    InsufficientResources = 0x04,
    InvalidObject = 0x05,
    UnsupportedType = 0x07,
    OperationNotPermitted = 0x08,
    OperationFailed = 0x0A,
    ExtendedError = 0x0B, // an extended error byte follows
};

constexpr quint8 byteOf(Opcode opcode) { return static_cast<quint8>(opcode); }
constexpr quint8 byteOf(ObjectType type) { return static_cast<quint8>(type); }
constexpr quint8 byteOf(ResultCode result) { return static_cast<quint8>(result); }

} // namespace dfu
