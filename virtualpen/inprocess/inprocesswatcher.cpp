#include "virtualpen/inprocess/inprocesswatcher.h"

#include "virtualpen/inprocess/inprocesshub.h"
#include "virtualpen/pentypes.h"
#include "virtualpen/virtualpen.h"

#include "platform/deviceproperties.h"

#include <QMutexLocker>

namespace virtualpen {

namespace {

QString addressText(quint64 address)
{
    QStringList bytes;
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes.append(QStringLiteral("%1").arg((address >> shift) & 0xFF, 2, 16, QLatin1Char('0')));
    return bytes.join(QLatin1Char(':'));
}

QVariantMap changingProperties(const PenEndpoint &endpoint)
{
    QVariantMap properties{{platform::DeviceProperty::IsPaired, endpoint.paired}};
    if (endpoint.rssi)
        properties.insert(platform::DeviceProperty::SignalStrength, int(*endpoint.rssi));
    return properties;
}

} // namespace

InProcessWatcher::InProcessWatcher(std::shared_ptr<InProcessHub> penHub, QStringList additionalProperties)
    : DeviceWatcher(std::move(additionalProperties)), hub(std::move(penHub))
{
}

bool InProcessWatcher::onStart()
{
    {
        QMutexLocker lock(&knownMutex);
        known.clear();
    }
    return hub->startWatching(std::static_pointer_cast<InProcessWatcher>(shared_from_this()));
}

void InProcessWatcher::onStop()
{
    hub->stopWatching(this);
}

void InProcessWatcher::endpointAdded(const PenEndpoint &endpoint)
{
    {
        QMutexLocker lock(&knownMutex);
        if (known.contains(endpoint.id))
            return;
        known.insert(endpoint.id);
    }
    QVariantMap properties = changingProperties(endpoint);
    properties.insert(platform::DeviceProperty::DeviceAddress, addressText(endpoint.address));
    reportAdded({endpoint.id, endpoint.name, endpoint.paired, properties});
}

void InProcessWatcher::endpointUpdated(const PenEndpoint &endpoint)
{
    {
        QMutexLocker lock(&knownMutex);
        if (!known.contains(endpoint.id))
            return;
    }
    reportUpdated({endpoint.id, changingProperties(endpoint)});
}

void InProcessWatcher::endpointRemoved(const QString &id)
{
    {
        QMutexLocker lock(&knownMutex);
        if (!known.remove(id))
            return;
    }
    reportRemoved({id, {}});
}

void InProcessWatcher::enumerate()
{
    for (const PenEndpoint &endpoint : hub->pen().endpoints())
        endpointAdded(endpoint);
    reportEnumerationCompleted();
}

} // namespace virtualpen
