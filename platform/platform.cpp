#include "platform/platform.h"

#include "platform/backend.h"
#include "platform/eventthread.h"
#include "platform/unavailablebackend.h"
#ifdef VX_PLATFORM_BLUEZ
#include "platform/bluez/bluezbackend.h"
#endif

#include <QMutex>
#include <QMutexLocker>

namespace platform {

namespace {

struct LayerState
{
    QMutex mutex;
    std::shared_ptr<Backend> backend;
    std::shared_ptr<EventThread> events;
    bool initialized = false;
};

LayerState &state()
{
    static LayerState layer;
    return layer;
}

std::shared_ptr<EventThread> events()
{
    QMutexLocker lock(&state().mutex);
    return state().events;
}

std::shared_ptr<Backend> createDefaultBackend()
{
#ifdef VX_PLATFORM_BLUEZ
    // Touches no bus until first used: the application object does not exist yet.
    return std::make_shared<bluez::BluezBackend>();
#else
    return std::make_shared<UnavailableBackend>();
#endif
}

} // namespace

bool initialize()
{
    QMutexLocker lock(&state().mutex);
    if (state().initialized)
        return true;
    if (!state().backend)
        state().backend = createDefaultBackend();
    state().events = std::make_shared<EventThread>();
    state().initialized = true;
    return true;
}

void uninitialize()
{
    std::shared_ptr<EventThread> stoppingEvents;
    std::shared_ptr<Backend> releasedBackend;
    {
        QMutexLocker lock(&state().mutex);
        if (!state().initialized)
            return;
        state().initialized = false;
        stoppingEvents = std::move(state().events);
        releasedBackend = std::move(state().backend);
    }
    // Outside the lock: the backend's teardown and the last queued events may call back in.
    releasedBackend.reset();
    stoppingEvents.reset();
}

bool isInitialized()
{
    QMutexLocker lock(&state().mutex);
    return state().initialized;
}

void installBackend(std::shared_ptr<Backend> backend)
{
    std::shared_ptr<Backend> previous; // released after the lock: its teardown may call back in
    QMutexLocker lock(&state().mutex);
    previous = std::move(state().backend);
    state().backend = std::move(backend);
}

std::shared_ptr<Backend> backend()
{
    QMutexLocker lock(&state().mutex);
    return state().backend;
}

bool postEvent(std::function<void()> event)
{
    const std::shared_ptr<EventThread> thread = events();
    return thread && thread->post(std::move(event));
}

bool isEventThread()
{
    return EventThread::isCurrentThreadAnEventThread();
}

QObject *eventContext()
{
    const std::shared_ptr<EventThread> thread = events();
    return thread ? thread->context() : nullptr;
}

} // namespace platform
