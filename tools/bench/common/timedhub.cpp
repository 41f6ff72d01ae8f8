/*
 * Extends the in-process hub to record, under one mutex, the address of each added endpoint and
 * the pen-clock time of each control point notification before forwarding both to the base hub.
 * waitForEndpoint blocks on a wait condition woken by every addition. notificationTimes returns a
 * copy of the recorded times, so callers read them without holding the lock.
 */
#include "timedhub.h"

#include "virtualpen/pentypes.h"
#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

#include <QDeadlineTimer>

void TimedHub::endpointAdded(const virtualpen::PenEndpoint &endpoint)
{
    // The base hub handles the endpoint before the address is recorded, so a waiter that wakes
    // finds the endpoint already passed on.
    InProcessHub::endpointAdded(endpoint);
    QMutexLocker lock(&mutex);
    added.append(endpoint.address);
    endpointAppeared.wakeAll();
}

void TimedHub::notification(quint64 address, const QUuid &characteristic, const QByteArray &value)
{
    static const QUuid controlPoint = virtualpen::uuids::dfuControlPoint();
    if (characteristic == controlPoint) {
        // Taken before the hand-over, which is part of what is measured.
        const qint64 issuedAt = pen().now();
        QMutexLocker lock(&mutex);
        notified.append(issuedAt);
    }
    InProcessHub::notification(address, characteristic, value);
}

bool TimedHub::waitForEndpoint(quint64 address, int timeoutMs)
{
    QMutexLocker lock(&mutex);
    const QDeadlineTimer deadline(timeoutMs);
    // Every addition wakes all waiters, so the loop checks again for this address. The deadline is
    // fixed before the loop, so repeated wakeups never stretch the total wait beyond timeoutMs.
    while (!added.contains(address)) {
        if (!endpointAppeared.wait(&mutex, deadline))
            return false;
    }
    return true;
}

QVector<qint64> TimedHub::notificationTimes() const
{
    QMutexLocker lock(&mutex);
    return notified;
}
