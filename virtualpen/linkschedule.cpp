#include "linkschedule.h"

namespace virtualpen {

namespace {

constexpr qint64 microseconds(qint64 milliseconds) { return milliseconds * 1000; }

} // namespace

LinkSchedule::LinkSchedule(const LinkModel &link) : m_link(link) {}

LinkSchedule::Slot LinkSchedule::assign(qint64 now, bool writeRequest)
{
    const qint64 interval = m_link.intervalUs();
    if (interval <= 0)
        return {now, now};
    const int perEvent = qMax(1, m_link.packetsPerEvent);
    qint64 event = (now + interval - 1) / interval * interval;
    if (event < m_eventTime)
        event = m_eventTime;
    if (event == m_eventTime && m_eventWrites >= (writeRequest ? 1 : perEvent))
        event += interval;
    if (event != m_eventTime) {
        m_eventTime = event;
        m_eventWrites = 0;
    }
    m_eventWrites = writeRequest ? perEvent : m_eventWrites + 1;
    return {event, writeRequest ? event : event - interval};
}

qint64 LinkSchedule::responseLatency() const
{
    // Without its own figure, a response comes back in the next connection event.
    if (m_link.writeResponseLatencyMs > 0)
        return microseconds(m_link.writeResponseLatencyMs);
    return qMax<qint64>(0, m_link.intervalUs());
}

} // namespace virtualpen
