#pragma once

#include <QMutex>

#include <functional>
#include <memory>

class QObject;
class QThread;

namespace platform {

// The thread on which the platform layer delivers every event (watcher reports, characteristic
// notifications), in the order they were posted. Callers of the synchronous API never receive
// events on their own thread, so a caller blocked in a call cannot deadlock its own handler.
// The thread starts on first use: its event loop needs the application object, which the
// program builds after the platform layer is initialised.
class EventThread
{
public:
    EventThread();
    ~EventThread();
    EventThread(const EventThread &) = delete;
    EventThread &operator=(const EventThread &) = delete;

    // Queues `event` behind everything posted before. False when the thread cannot run
    // (no application object yet, or shutting down); the event is then dropped.
    bool post(std::function<void()> event);

    // True on the thread of any EventThread, also while it drains its last events at
    // shutdown, when the layer no longer hands it out.
    static bool isCurrentThreadAnEventThread();

    // An object living in the thread, for backends whose QObjects must live there too.
    // Null until the thread has started.
    QObject *context();

    // Starts the thread if it is not running. False when it cannot start.
    bool ensureStarted();

private:
    mutable QMutex mutex;
    std::unique_ptr<QThread> thread;
    QObject *contextObject = nullptr;
    bool stopping = false;
};

} // namespace platform
