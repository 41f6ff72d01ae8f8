#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

// Runs one DfuDevice as the window does: on its own worker thread, its progress queued to this
// thread. Start and end are read on the given clock (µs) from the worker itself: from entering
// startDFU to emitting its end signal.
class TransferRunner
{
public:
    struct Outcome
    {
        bool completed = false;
        QString error;
        qint64 startedAt = 0; // µs on the clock
        qint64 endedAt = 0;
        int progressReports = 0;
    };

    using Clock = std::function<qint64()>;

    // Without `receiveProgress` nothing listens to the progress, so none of it is queued: what
    // the window's progress bar costs the transfer shows as the difference.
    static Outcome run(const Clock &clock, quint64 address, bool receiveProgress = true);
};
