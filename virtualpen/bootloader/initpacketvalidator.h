#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

#include <optional>

namespace virtualpen {

// The fields of a decoded init command. Every field is optional on the wire; the bootloader
// itself decides what a missing one means.
struct InitCommandFields
{
    std::optional<quint32> firmwareVersion;
    std::optional<quint32> hardwareVersion;
    QVector<quint32> softDeviceRequired;
    std::optional<quint8> firmwareType; // 0 is an application
    std::optional<quint32> appSize;
    quint8 hashType = 0; // 0 (no hash) when the command carries none; 3 is SHA-256
    QByteArray sha256;   // the image digest in natural order (first byte of the digest first)
    bool isDebug = false;
};

// What the bootloader learns from an init packet before it looks at any field: whether the
// bytes decode as an init command at all, and the outcome of the signature check, as the
// result code (and extended error) the bootloader answers with.
struct InitValidation
{
    bool decoded = false;
    quint8 result = 0x01;       // securedfu::Result; Success when the signature verified
    quint8 extendedError = 0;   // with result ExtendedError
    InitCommandFields command;  // meaningful when decoded
};

// Decodes an init packet and checks its signature. Kept behind an interface so the protocol
// logic stays free of protobuf and crypto; the version and size checks are the bootloader's.
class InitPacketValidator
{
public:
    virtual ~InitPacketValidator();
    virtual InitValidation validate(const QByteArray &initPacket) const = 0;
};

} // namespace virtualpen
