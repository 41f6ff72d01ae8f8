#pragma once

#include <QString>

// The two advertised names of the pen, compared exactly (case and spaces count).
namespace discovery {
inline const QString penApplicationName = QStringLiteral("VX Zaro Pen");
inline const QString penBootloaderName = QStringLiteral("CalvoraOTA");
} // namespace discovery
