#include "virtualpen/inprocess/inprocessbackend.h"

#include "virtualpen/inprocess/inprocessdevice.h"
#include "virtualpen/inprocess/inprocesshub.h"
#include "virtualpen/inprocess/inprocesswatcher.h"
#include "virtualpen/virtualpen.h"

namespace virtualpen {

InProcessBackend::InProcessBackend(std::shared_ptr<VirtualPen> pen)
    : InProcessBackend(std::make_shared<InProcessHub>(std::move(pen)))
{
}

InProcessBackend::InProcessBackend(std::shared_ptr<InProcessHub> penHub) : hub(std::move(penHub))
{
    hub->attach();
}

InProcessBackend::~InProcessBackend() = default;

QString InProcessBackend::name() const
{
    return QStringLiteral("virtual pen (in process)");
}

std::shared_ptr<platform::BluetoothLEDevice> InProcessBackend::deviceFromAddress(quint64 address)
{
    if (!hub->pen().isReachable(address))
        return nullptr;
    QString name;
    for (const PenEndpoint &endpoint : hub->pen().endpoints()) {
        if (endpoint.address == address)
            name = endpoint.name;
    }
    return std::make_shared<InProcessDevice>(hub, address, name);
}

std::shared_ptr<platform::DeviceWatcher> InProcessBackend::createWatcher(const QString &,
                                                                         const QStringList &additionalProperties,
                                                                         platform::DeviceInformationKind)
{
    return std::make_shared<InProcessWatcher>(hub, additionalProperties);
}

VirtualPen &InProcessBackend::pen() const
{
    return hub->pen();
}

} // namespace virtualpen
