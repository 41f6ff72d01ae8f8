#pragma once

#include <QString>

// The pen's GATT attributes in the braced lower-case text by which the walk matches them.
namespace pen {
inline const QString deviceInformationService = QStringLiteral("{0000180a-0000-1000-8000-00805f9b34fb}");
inline const QString pnpIdCharacteristic = QStringLiteral("{00002a50-0000-1000-8000-00805f9b34fb}");
inline const QString penControlService = QStringLiteral("{00001523-2012-efde-1523-785feabcd123}");
inline const QString bootloaderCommandCharacteristic = QStringLiteral("{00001524-2012-efde-1523-785feabcd123}");
} // namespace pen
