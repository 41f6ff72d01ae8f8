#pragma once

#include "virtualpen/inprocess/inprocesshub.h"

#include <QMutex>
#include <QVector>
#include <QWaitCondition>

// The in-process hub with a stopwatch: notes on the pen's clock when the pen issues each
// control point notification, before passing it on, and lets the benchmark wait for an
// endpoint to appear without polling.
class TimedHub : public virtualpen::InProcessHub
{
public:
    using InProcessHub::InProcessHub;

    void endpointAdded(const virtualpen::PenEndpoint &endpoint) override;
    void notification(quint64 address, const QUuid &characteristic, const QByteArray &value) override;

    bool waitForEndpoint(quint64 address, int timeoutMs);
    QVector<qint64> notificationTimes() const; // µs on the pen's clock, in order

private:
    mutable QMutex mutex;
    QWaitCondition endpointAppeared;
    QVector<quint64> added;
    QVector<qint64> notified;
};
