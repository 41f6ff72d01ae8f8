#include "pentimeline.h"

#include "penscheduler.h"
#include "virtualpenlistener.h"

#include <QDeadlineTimer>
#include <QMutex>

#include <utility>

namespace virtualpen {

namespace {

// A blocked caller waits this long beyond the due time before it gives up on the pen's
// thread; only a wedged thread ever reaches it.
constexpr qint64 penThreadSlackMs = 10000;

} // namespace

PenTimeline::PenTimeline(QMutex &penLock, std::function<quint64()> linkGeneration)
    : m_lock(penLock), m_linkGeneration(std::move(linkGeneration))
{
    m_clock.start();
    m_scheduler = new PenScheduler([this] { return runDue(); });
    m_thread.setObjectName(QStringLiteral("virtualpen"));
    m_scheduler->moveToThread(&m_thread);
    // The scheduler's timer may be running: it can only be stopped, and so the scheduler only
    // deleted, on the thread it lives on. The thread deletes it as it finishes.
    QObject::connect(&m_thread, &QThread::finished, m_scheduler, &QObject::deleteLater);
    m_thread.start();
}

PenTimeline::~PenTimeline()
{
    shutdown();
}

void PenTimeline::shutdown()
{
    {
        QMutexLocker lock(&m_lock);
        m_stopping = true;
        m_markerPassed.wakeAll();
    }
    if (m_thread.isRunning() && !onPenThread()) {
        m_thread.quit();
        m_thread.wait();
    }
}

void PenTimeline::setListener(VirtualPenListener *listener)
{
    QMutexLocker lock(&m_deliveryMutex);
    m_listener = listener;
}

qint64 PenTimeline::now() const
{
    return m_clock.nsecsElapsed() / 1000;
}

bool PenTimeline::onPenThread() const
{
    return QThread::currentThread() == &m_thread;
}

void PenTimeline::at(qint64 due, std::function<void()> action)
{
    QueuedEvent event;
    event.action = std::move(action);
    enqueue(due, std::move(event));
}

void PenTimeline::deliver(qint64 due, std::function<void(VirtualPenListener &)> delivery,
                          std::optional<quint64> forLinkGeneration)
{
    QueuedEvent event;
    event.delivery = std::move(delivery);
    event.linkGeneration = forLinkGeneration;
    enqueue(due, std::move(event));
}

void PenTimeline::enqueue(qint64 due, QueuedEvent event)
{
    if (m_stopping)
        return;
    const auto key = std::make_pair(due, m_nextSequence++);
    const bool becomesFirst = m_queue.empty() || key < m_queue.begin()->first;
    m_queue.emplace(key, std::move(event));
    if (becomesFirst)
        m_scheduler->wake();
}

qint64 PenTimeline::runDue()
{
    QMutexLocker lock(&m_lock);
    for (;;) {
        if (m_stopping || m_queue.empty())
            return -1;
        const auto first = m_queue.begin();
        const qint64 untilDue = first->first.first - now();
        if (untilDue > 0)
            return (untilDue + 999) / 1000;
        QueuedEvent event = std::move(first->second);
        m_queue.erase(first);

        if (event.marker != 0) {
            m_passedMarkers.insert(event.marker, m_linkGeneration());
            m_markerPassed.wakeAll();
        } else if (event.action) {
            event.action();
        } else if (event.delivery) {
            if (event.linkGeneration && *event.linkGeneration != m_linkGeneration())
                continue;
            lock.unlock();
            {
                QMutexLocker deliveryLock(&m_deliveryMutex);
                if (m_listener)
                    event.delivery(*m_listener);
            }
            lock.relock();
        }
    }
}

bool PenTimeline::awaitPenTime(qint64 due, quint64 *linkGenerationThen)
{
    if (linkGenerationThen)
        *linkGenerationThen = m_linkGeneration();
    // The pen's own thread cannot wait for itself: a listener that calls back into the pen is
    // served at once.
    if (due <= now() || onPenThread())
        return !m_stopping;
    QueuedEvent event;
    event.marker = m_nextMarker++;
    const quint64 marker = event.marker;
    enqueue(due, std::move(event));
    QDeadlineTimer deadline((due - now()) / 1000 + 1 + penThreadSlackMs);
    while (!m_passedMarkers.contains(marker)) {
        if (m_stopping || !m_markerPassed.wait(&m_lock, deadline))
            return false;
    }
    const quint64 generation = m_passedMarkers.take(marker);
    if (linkGenerationThen)
        *linkGenerationThen = generation;
    return !m_stopping;
}

} // namespace virtualpen
