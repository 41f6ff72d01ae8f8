#pragma once

#include "faultplan.h"
#include "penconfig.h"
#include "pentypes.h"

#include <memory>
#include <optional>

namespace virtualpen {

class VirtualPenListener;
class VirtualPenPrivate;

// The pen as a Bluetooth LE peripheral: its application with the Device Information and pen
// control services, and after the restart command its Secure DFU bootloader. Thread-safe;
// everything timed happens on a thread the pen owns, and so do all listener calls.
class VirtualPen
{
public:
    explicit VirtualPen(PenConfig config = {});
    ~VirtualPen();
    VirtualPen(const VirtualPen &) = delete;
    VirtualPen &operator=(const VirtualPen &) = delete;

    void setListener(VirtualPenListener *listener); // before powerOn; null detaches
    void powerOn();

    PenMode mode() const;
    quint16 firmwareVersion() const;
    QVector<PenEndpoint> endpoints() const;
    bool isReachable(quint64 address) const;
    std::optional<QVector<ServiceInfo>> services(quint64 address) const;

    // Both return once the pen has taken the request, as the link model says.
    ReadResult read(quint64 address, const QUuid &characteristic);
    AttStatus write(quint64 address, const QUuid &characteristic, const QByteArray &value,
                    WriteType type);
    AttStatus setNotify(quint64 address, const QUuid &characteristic, bool enabled);

    // Microseconds since the pen was made: the clock its link events and records run on.
    qint64 now() const;

    void setFaults(const FaultPlan &faults);
    FaultPlan faults() const;

    // Every write taken by a reachable pen, in order, including packets a fault then lost.
    QVector<ReceivedWrite> receivedWrites() const;
    void clearReceivedWrites();

private:
    std::unique_ptr<VirtualPenPrivate> d;
};

} // namespace virtualpen
