#pragma once

#include "transferrecorder.h"

#include <functional>
#include <memory>

class DfuDevice;
class QThread;

// Runs DfuDevices as the window does: each made here, moved to one worker thread, its signals
// queued to a recorder on this thread. A thread already running takes the next worker too.
class TransferRun
{
public:
    static constexpr int boundMs = 60000;

    TransferRun();
    ~TransferRun();
    TransferRun(const TransferRun &) = delete;
    TransferRun &operator=(const TransferRun &) = delete;

    // `wire` may connect more to the worker before it starts.
    void start(quint64 address, const std::function<void(DfuDevice *)> &wire = {});
    // False when the transfer did not end in time.
    bool waitForEnd();
    // Waits for the end, ends the worker thread and takes in every signal the worker emitted,
    // so that a second end signal would be seen too.
    bool finish();
    // Ends the worker thread; never returns while it still runs, since the worker uses objects
    // of the test.
    void stop();

    TransferRecorder &recorder() { return *current; }

private:
    std::unique_ptr<QThread> thread;
    std::unique_ptr<TransferRecorder> current;
};
