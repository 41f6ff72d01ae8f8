#include "virtualpen.h"

#include "virtualpenprivate.h"

#include <utility>

namespace virtualpen {

VirtualPen::VirtualPen(PenConfig config) : d(std::make_unique<VirtualPenPrivate>(std::move(config))) {}

VirtualPen::~VirtualPen() = default;

void VirtualPen::setListener(VirtualPenListener *listener) { d->setListener(listener); }
void VirtualPen::powerOn() { d->powerOn(); }
PenMode VirtualPen::mode() const { return d->mode(); }
quint16 VirtualPen::firmwareVersion() const { return d->firmwareVersion(); }
QVector<PenEndpoint> VirtualPen::endpoints() const { return d->endpoints(); }
bool VirtualPen::isReachable(quint64 address) const { return d->isReachable(address); }

std::optional<QVector<ServiceInfo>> VirtualPen::services(quint64 address) const
{
    return d->services(address);
}

ReadResult VirtualPen::read(quint64 address, const QUuid &characteristic)
{
    return d->read(address, characteristic);
}

AttStatus VirtualPen::write(quint64 address, const QUuid &characteristic, const QByteArray &value,
                            WriteType type)
{
    return d->write(address, characteristic, value, type);
}

AttStatus VirtualPen::setNotify(quint64 address, const QUuid &characteristic, bool enabled)
{
    return d->setNotify(address, characteristic, enabled);
}

qint64 VirtualPen::now() const { return d->now(); }

void VirtualPen::setFaults(const FaultPlan &faults) { d->setFaults(faults); }
FaultPlan VirtualPen::faults() const { return d->faults(); }
QVector<ReceivedWrite> VirtualPen::receivedWrites() const { return d->receivedWrites(); }
void VirtualPen::clearReceivedWrites() { d->clearReceivedWrites(); }

} // namespace virtualpen
