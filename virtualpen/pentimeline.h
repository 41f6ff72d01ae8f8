#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QRecursiveMutex>
#include <QThread>
#include <QWaitCondition>

#include <functional>
#include <map>
#include <optional>

class QMutex;

namespace virtualpen {

class PenScheduler;
class VirtualPenListener;

// The pen's clock and its event queue, run by a thread the pen owns. Everything timed (answers,
// restarts, advertising changes) is queued here and happens on that thread, in time order,
// under the pen's lock; listener calls run without it. Every member function except the
// constructor, the destructor, shutdown() and setListener() expects the pen's lock to be held.
class PenTimeline
{
public:
    // linkGeneration tells the pen's present link; a delivery made for another link is dropped.
    PenTimeline(QMutex &penLock, std::function<quint64()> linkGeneration);
    ~PenTimeline();

    // Stops the thread, waking every caller that waits for pen time. Call without the lock.
    void shutdown();
    bool stopping() const { return m_stopping; }

    void setListener(VirtualPenListener *listener); // waits for a call in progress

    qint64 now() const; // microseconds since the pen was made
    bool onPenThread() const;

    void at(qint64 due, std::function<void()> action);
    // To the listener, in order with everything else; dropped when it is due if the link it was
    // made for has gone.
    void deliver(qint64 due, std::function<void(VirtualPenListener &)> delivery,
                 std::optional<quint64> forLinkGeneration = std::nullopt);
    // Waits until the pen's thread reaches the given time; tells the link generation then.
    // False when the pen shuts down (or its thread is wedged).
    bool awaitPenTime(qint64 due, quint64 *linkGenerationThen = nullptr);

private:
    struct QueuedEvent
    {
        std::function<void()> action;                       // runs under the pen's lock
        std::function<void(VirtualPenListener &)> delivery; // runs without it
        std::optional<quint64> linkGeneration;
        quint64 marker = 0; // wakes a caller waiting for this point in time
    };

    void enqueue(qint64 due, QueuedEvent event);
    qint64 runDue();

    QMutex &m_lock;
    std::function<quint64()> m_linkGeneration;
    QWaitCondition m_markerPassed;
    QRecursiveMutex m_deliveryMutex; // guards the listener, so no call into it holds m_lock
    VirtualPenListener *m_listener = nullptr;

    QElapsedTimer m_clock;
    std::map<std::pair<qint64, quint64>, QueuedEvent> m_queue;
    quint64 m_nextSequence = 0;
    quint64 m_nextMarker = 1;
    QHash<quint64, quint64> m_passedMarkers; // marker -> link generation when it passed
    bool m_stopping = false;

    QThread m_thread;
    PenScheduler *m_scheduler = nullptr;
};

} // namespace virtualpen
