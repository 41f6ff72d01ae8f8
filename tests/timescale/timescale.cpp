#include "timescale.h"

#include <QtGlobal>

int scaledBoundMs(int ms)
{
    static const int scale = [] {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue("VX_TEST_TIME_SCALE", &ok);
        return ok && value > 1 ? value : 1;
    }();
    return ms * scale;
}
