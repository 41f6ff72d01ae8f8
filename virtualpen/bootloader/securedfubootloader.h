#pragma once

#include "bootloadersettings.h"
#include "initpacketvalidator.h"
#include "securedfucodes.h"

#include <QByteArray>

#include <memory>
#include <optional>

namespace virtualpen {

// The object protocol of a Secure DFU bootloader over BLE, as plain state: no timers, no
// threads, no radio. The device around it decides when bytes arrive and when answers go out.
// Over BLE the bootloader speaks the reduced protocol: only objects, receipts and abort.
class SecureDfuBootloader
{
public:
    // How the control point write itself ends at the attribute protocol level.
    enum class WriteStatus { Accepted, CccdImproperlyConfigured, InvalidAttributeValueLength };
    enum class Restart { None, NewImage, PreviousApplication };

    struct Response
    {
        WriteStatus status = WriteStatus::Accepted;
        std::optional<QByteArray> notification;
        Restart restart = Restart::None;
        quint32 firmwareVersion = 0; // what the application reports once restarted
        bool activity = false;       // restarts the bootloader's inactivity timer
    };

    using Settings = BootloaderSettings;

    SecureDfuBootloader(std::shared_ptr<const InitPacketValidator> validator, Settings settings);

    void setNotificationsEnabled(bool enabled);
    bool notificationsEnabled() const { return m_notificationsEnabled; }

    Response controlPointWrite(const QByteArray &request);
    // Packets are never answered, except by a receipt notification when one is due.
    Response packetWrite(const QByteArray &packet);
    // The client went away: progress falls back to what was last stored in flash, which is the
    // accepted init packet (data progress is never stored), and the subscription ends.
    void linkLost();

    quint32 dataOffset() const { return quint32(m_image.size()); }
    quint32 executedDataOffset() const { return m_executedOffset; }
    bool initPacketAccepted() const { return m_validInit; }
    QByteArray receivedImage() const { return m_image; }

private:
    using Opcode = securedfu::Opcode;
    using Result = securedfu::Result;
    using ExtendedError = securedfu::ExtendedError;
    using ObjectType = securedfu::ObjectType;
    using Outcome = securedfu::Outcome;

    struct Answer
    {
        Outcome outcome;
        QByteArray payload;
        Restart restart = Restart::None;
        quint32 firmwareVersion = 0;
        bool activity = false;
    };

    struct CommandProgress
    {
        QByteArray initPacket;
        quint32 size = 0;
        quint32 crc = 0;
    };

    static Answer failure(Result result);
    Answer handle(Opcode opcode, const QByteArray &request);
    Answer select(const QByteArray &request);
    Answer create(const QByteArray &request);
    Answer createCommand(quint32 size);
    Answer createData(quint32 size);
    Answer checksum() const;
    Answer execute();
    Answer executeCommand();
    Answer executeData();
    Answer validateImage() const;
    Result writeCommand(const QByteArray &packet);
    Result writeData(const QByteArray &packet);
    QByteArray receipt(Result result) const;
    void resetProgress();
    void resetDataProgress();
    QByteArray encode(Opcode opcode, const Answer &answer) const;

    std::shared_ptr<const InitPacketValidator> m_validator;
    Settings m_settings;
    bool m_notificationsEnabled = false;

    quint16 m_receiptInterval = 0;
    quint16 m_packetsUntilReceipt = 0;
    ObjectType m_currentObject = ObjectType::Command;

    CommandProgress m_command;
    CommandProgress m_storedCommand; // as written to flash when an init packet was accepted
    bool m_validInit = false;
    InitCommandFields m_init;

    // The image stream from byte 0: executed objects, then the object being received.
    QByteArray m_image;
    quint32 m_imageCrc = 0;
    quint32 m_executedOffset = 0;
    quint32 m_executedCrc = 0;
    quint32 m_dataObjectSize = 0;
};

} // namespace virtualpen
