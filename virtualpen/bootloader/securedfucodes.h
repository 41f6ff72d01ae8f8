#pragma once

#include <QtGlobal>

// The numbers of the Secure DFU object protocol as the bootloader speaks them on its control
// point. Every answer is: 0x60, the request's opcode, a result code, then a payload that depends
// on the opcode when it succeeded, or the extended error byte after ExtendedError.
namespace virtualpen::securedfu {

enum class Opcode : quint8 {
    ProtocolVersion = 0x00,
    CreateObject = 0x01,
    SetReceiptNotification = 0x02,
    CalculateChecksum = 0x03,
    Execute = 0x04,
    SelectObject = 0x06,
    GetMtu = 0x07,
    WriteObject = 0x08,
    Ping = 0x09,
    HardwareVersion = 0x0A,
    FirmwareVersion = 0x0B,
    Abort = 0x0C,
    Response = 0x60,
};

enum class Result : quint8 {
    Invalid = 0x00,
    Success = 0x01,
    OpcodeNotSupported = 0x02,
    InvalidParameter = 0x03,
    InsufficientResources = 0x04,
    InvalidObject = 0x05,
    UnsupportedType = 0x07,
    OperationNotPermitted = 0x08,
    OperationFailed = 0x0A,
    ExtendedError = 0x0B,
};

enum class ExtendedError : quint8 {
    NoError = 0x00,
    InvalidErrorCode = 0x01,
    WrongCommandFormat = 0x02,
    UnknownCommand = 0x03,
    InitCommandInvalid = 0x04,
    FirmwareVersionFailure = 0x05,
    HardwareVersionFailure = 0x06,
    SoftDeviceVersionFailure = 0x07,
    SignatureMissing = 0x08,
    WrongHashType = 0x09,
    HashFailed = 0x0A,
    WrongSignatureType = 0x0B,
    VerificationFailed = 0x0C,
    InsufficientSpace = 0x0D,
};

enum class ObjectType : quint8 { Invalid = 0x00, Command = 0x01, Data = 0x02 };

// Object size limits of the bootloader: a whole init packet must fit its RAM buffer, a data
// object is at most one flash page, and data objects other than the last fill whole pages.
constexpr quint32 commandObjectMaxSize = 512;
constexpr quint32 dataObjectMaxSize = 4096;
constexpr quint32 flashPageSize = 4096;

// The answer to a request as a result code, and the extended error that goes with
// Result::ExtendedError.
struct Outcome
{
    Result result = Result::Success;
    ExtendedError extendedError = ExtendedError::NoError;

    bool ok() const { return result == Result::Success; }
    static Outcome failed(Result result) { return {result, ExtendedError::NoError}; }
    static Outcome extended(ExtendedError error) { return {Result::ExtendedError, error}; }
};

constexpr quint8 byteOf(Opcode opcode) { return static_cast<quint8>(opcode); }
constexpr quint8 byteOf(Result result) { return static_cast<quint8>(result); }
constexpr quint8 byteOf(ExtendedError error) { return static_cast<quint8>(error); }
constexpr quint8 byteOf(ObjectType type) { return static_cast<quint8>(type); }

} // namespace virtualpen::securedfu
