#include "dfu/dfulog.h"

// Warnings are the threshold, and this subsystem logs only debug and info: nothing is printed
// unless the rules ask for it.
Q_LOGGING_CATEGORY(lcDfu, "vx.dfu", QtWarningMsg)
