#pragma once

#include <QString>
#include <QtGlobal>

namespace virtualpen {
class VirtualPen;
}

// Runs one DfuDevice as the window does: on its own worker thread, its progress queued to this
// thread. Start and end are read on the pen's clock from the worker itself: from entering
// startDFU to emitting its end signal.
class TransferRunner
{
public:
    struct Outcome
    {
        bool completed = false;
        QString error;
        qint64 startedAt = 0; // µs on the pen's clock
        qint64 endedAt = 0;
        int progressReports = 0;
    };

    static Outcome run(virtualpen::VirtualPen &pen, quint64 address);
};
