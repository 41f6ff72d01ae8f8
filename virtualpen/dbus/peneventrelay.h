#pragma once

#include "virtualpen/virtualpenlistener.h"
#include "virtualpen/pentypes.h"

#include <QObject>

#include <functional>

namespace virtualpen {

// Carries what the pen does on its own thread over to the context's thread, in order.
class PenEventRelay : public VirtualPenListener
{
public:
    struct Handlers
    {
        std::function<void(const PenEndpoint &)> endpointAdded;
        std::function<void(const PenEndpoint &)> endpointUpdated;
        std::function<void(const QString &)> endpointRemoved;
        std::function<void(quint64, const QUuid &, const QByteArray &)> notification;
    };

    PenEventRelay(QObject *context, Handlers handlers);

    void endpointAdded(const PenEndpoint &endpoint) override;
    void endpointUpdated(const PenEndpoint &endpoint) override;
    void endpointRemoved(const QString &id) override;
    void notification(quint64 address, const QUuid &characteristic, const QByteArray &value) override;

private:
    void post(std::function<void()> event);

    QObject *m_context; // outlives the relay, which the pen lets go of first
    Handlers m_handlers;
};

} // namespace virtualpen
