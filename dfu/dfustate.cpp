/*
 * Maps each failure state to its message. QT_TRANSLATE_NOOP only marks the texts for extraction
 * under the DfuDevice context and returns them untranslated, so the translation happens wherever
 * the message is shown.
 */
#include "dfu/dfustate.h"

#include <QCoreApplication>

namespace DfuState {

const char *message(qint32 state)
{
    switch (state) {
    case FileCheckFailed:
        return QT_TRANSLATE_NOOP("DfuDevice", "DFU file check failed");
    case ServiceFailed:
        return QT_TRANSLATE_NOOP("DfuDevice", "Device service failed");
    case EnableNotificationFailed:
        return QT_TRANSLATE_NOOP("DfuDevice", "Device enable notification failed");
    case ConnectFailed:
        return QT_TRANSLATE_NOOP("DfuDevice", "Device connect failed");
    case NotificationTimeout:
        return QT_TRANSLATE_NOOP("DfuDevice", "Device wait for notification timeout");
    case BootloaderRefused:
        return QT_TRANSLATE_NOOP("DfuDevice", "Device refused the firmware");
    case InvalidResponse:
        return QT_TRANSLATE_NOOP("DfuDevice", "Device response invalid");
    case ChecksumMismatch:
        return QT_TRANSLATE_NOOP("DfuDevice", "Device checksum mismatch");
    // States that are not failures, such as Init or Completed, also end up here.
    default:
        return QT_TRANSLATE_NOOP("DfuDevice", "Unknown error");
    }
}

} // namespace DfuState
