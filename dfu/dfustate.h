#pragma once

#include <QtGlobal>

// Where a transfer stands, or why it failed. Values from FileCheckFailed on are failures, each
// with its own message. A namespace, so the short value names stay out of the global scope
// while converting to the worker's plain integer state.
namespace DfuState {

enum Value : qint32 {
    Init = 0,
    LoadFiles = 1,
    Connect = 2,
    EnableNotification = 3,
    SendCommandObject = 4,
    SendDataObjects = 5,
    Completed = 6,
    FileCheckFailed = 7,
    ServiceFailed = 8,
    EnableNotificationFailed = 9,
    ConnectFailed = 10,
    NotificationTimeout = 11,
    BootloaderRefused = 12,   // the bootloader answered a request with a result other than success
    InvalidResponse = 13,     // an answer too short for its fields, or one that makes no sense
    ChecksumMismatch = 14,    // an object kept arriving damaged
};

// Failures are the values from here on.
constexpr qint32 firstFailure = FileCheckFailed;

// The untranslated message of a failure state; "Unknown error" for anything that is not one.
const char *message(qint32 state);

} // namespace DfuState
