#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <QVector>

#include <optional>

namespace virtualpen {

enum class PenMode { Application, Bootloader, Off };

enum class WriteType { WithResponse, WithoutResponse };

// Outcomes of an attribute operation as the client sees them; apart from Success and
// Unreachable they stand for the ATT error codes a peripheral sends.
enum class AttStatus {
    Success,
    Unreachable,               // no device answers at this address (any more)
    ReadNotPermitted,          // 0x02
    WriteNotPermitted,         // 0x03
    RequestNotSupported,       // 0x06
    InvalidHandle,             // 0x01: no such characteristic on this device
    InvalidAttributeValueLength, // 0x0D
    CccdImproperlyConfigured,  // 0xFD
};

struct CharacteristicInfo
{
    QUuid uuid;
    bool read = false;
    bool write = false;
    bool writeWithoutResponse = false;
    bool notify = false;
};

struct ServiceInfo
{
    QUuid uuid;
    QVector<CharacteristicInfo> characteristics;
};

struct PenEndpoint
{
    QString id;
    quint64 address = 0;
    QString name;
    bool paired = false;
    std::optional<qint16> rssi;
};

struct ReceivedWrite
{
    quint64 address = 0;
    QUuid characteristic;
    QByteArray bytes;
    WriteType type = WriteType::WithResponse;
    qint64 takenAt = 0; // the connection event that carried it, on the pen's clock (VirtualPen::now())
};

struct ReadResult
{
    AttStatus status = AttStatus::Unreachable;
    QByteArray value;
};

const char *attStatusName(AttStatus status);

} // namespace virtualpen
