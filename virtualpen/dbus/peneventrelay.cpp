/*
 * Implements the pen's listener by wrapping each event in a queued call on the context object. The
 * handlers run on the context's thread in the order the events were posted, not on the pen's
 * thread. Each lambda holds its own copies of the event's arguments, because it runs after the
 * pen's call has returned.
 */
#include "virtualpen/dbus/peneventrelay.h"

#include <QByteArray>
#include <QMetaObject>
#include <QUuid>

namespace virtualpen {

PenEventRelay::PenEventRelay(QObject *context, Handlers handlers)
    : m_context(context), m_handlers(std::move(handlers))
{
}

void PenEventRelay::post(std::function<void()> event)
{
    // Queued calls to one receiver run in the order they were posted.
    QMetaObject::invokeMethod(m_context, std::move(event), Qt::QueuedConnection);
}

void PenEventRelay::endpointAdded(const PenEndpoint &endpoint)
{
    post([this, endpoint] { m_handlers.endpointAdded(endpoint); });
}

void PenEventRelay::endpointUpdated(const PenEndpoint &endpoint)
{
    post([this, endpoint] { m_handlers.endpointUpdated(endpoint); });
}

void PenEventRelay::endpointRemoved(const QString &id)
{
    post([this, id] { m_handlers.endpointRemoved(id); });
}

void PenEventRelay::notification(quint64 address, const QUuid &characteristic, const QByteArray &value)
{
    post([this, address, characteristic, value] { m_handlers.notification(address, characteristic, value); });
}

} // namespace virtualpen
