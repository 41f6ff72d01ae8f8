#pragma once

#include <QtGlobal>

#include <optional>

namespace virtualpen {

enum class MalformedAnswer {
    WrongResponseCode, // the first byte is not 0x60
    WrongOpcodeEcho,   // the second byte names another request
};

// Faults a test can switch on and off at any time; all are off by default. The plan is a
// configuration: what one-shot faults use up is kept apart and starts afresh with each plan.
// Packet indexes count writes to the DFU packet characteristic from 0 since the bootloader
// started.
struct FaultPlan
{
    // Control point notifications, answers and receipts alike.
    int dropNextNotifications = 0; // the next this many notifications are lost
    bool dropAllNotifications = false;
    int notificationDelayMs = 0;

    // Packets that never reach the bootloader although the client's write succeeded.
    int dropEveryNthPacket = 0; // 0: off; else packets N-1, 2N-1, ... (zero-based) are lost
    int dropPacketIndex = -1;   // -1: off

    // One byte of one packet is changed on its way in (XOR with the mask).
    int corruptPacketIndex = -1; // -1: off
    int corruptByteOffset = 0;   // clamped to the packet's last byte
    quint8 corruptXorMask = 0xFF;

    // The next Calculate checksum answer reports its offset moved by this many bytes (its
    // CRC stays right); once per plan.
    bool wrongOffsetInNextChecksum = false;
    qint32 wrongOffsetDelta = -20;

    // Every answer to this opcode is cut to the given length.
    std::optional<quint8> truncateAnswerOpcode;
    int truncateAnswerTo = 3;

    // Every answer to this opcode is malformed in the given way.
    std::optional<quint8> malformAnswerOpcode;
    MalformedAnswer malformKind = MalformedAnswer::WrongResponseCode;

    // Every request with this opcode is refused with this result code without reaching the
    // bootloader (an extended error byte follows when the result is 0x0B).
    std::optional<quint8> forcedResultOpcode;
    quint8 forcedResult = 0x0A;
    quint8 forcedExtendedError = 0x00;

    // The link drops once this many packet bytes have reached the bootloader over it; once per
    // plan. The bootloader then advertises again and takes a new connection.
    std::optional<qint64> disconnectAtPacketBytes;

    // The application ignores the command to restart into its bootloader.
    bool neverRestartToBootloader = false;

    // The answer to the Execute that completes the image comes this much later.
    int slowFinalExecuteMs = 0;
};

} // namespace virtualpen
