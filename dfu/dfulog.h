#pragma once

#include <QLoggingCategory>

// Every control point exchange and each object's outcome, for diagnosing a failed update in
// the field. Off by default; QT_LOGGING_RULES="vx.dfu=true" switches it on.
Q_DECLARE_LOGGING_CATEGORY(lcDfu)
