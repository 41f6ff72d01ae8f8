#pragma once

#include "bootloaderport.h"
#include "linkschedule.h"
#include "penconfig.h"
#include "pengattadmission.h"
#include "penmodes.h"
#include "pentimeline.h"
#include "pentypes.h"

#include <QMutex>

#include <optional>

namespace virtualpen {

class VirtualPenListener;

// The pen behind its public face: takes each attribute operation when the link model says,
// admits it, and hands it to the application or the bootloader. One lock guards the pen's
// whole state; the parts below expect it to be held.
class VirtualPenPrivate
{
public:
    explicit VirtualPenPrivate(PenConfig config);
    ~VirtualPenPrivate();

    void setListener(VirtualPenListener *listener);
    void powerOn();

    PenMode mode() const;
    quint16 firmwareVersion() const;
    QVector<PenEndpoint> endpoints() const;
    bool isReachable(quint64 address) const;
    std::optional<QVector<ServiceInfo>> services(quint64 address) const;

    ReadResult read(quint64 address, const QUuid &characteristic);
    AttStatus write(quint64 address, const QUuid &characteristic, const QByteArray &value,
                    WriteType type);
    AttStatus setNotify(quint64 address, const QUuid &characteristic, bool enabled);

    qint64 now() const;

    void setFaults(const FaultPlan &faults);
    FaultPlan faults() const;
    QVector<ReceivedWrite> receivedWrites() const;
    void clearReceivedWrites();

private:
    using Access = PenGattAdmission::Access;

    AttStatus admit(quint64 address, const QUuid &characteristic, Access access, int valueLength = 0) const;
    std::optional<qint64> awaitTake(WriteType type); // when the pen takes the write
    bool awaitResponse(qint64 takenAt);
    AttStatus dispatchWrite(const QUuid &characteristic, const QByteArray &value, qint64 takenAt);
    AttStatus follow(const BootloaderPort::Consequences &consequences);

    mutable QMutex m_mutex;
    const PenConfig m_config;
    // Declared first among the parts so that it is destroyed last, and its thread, which runs
    // the other parts' timed work, is stopped before any of them goes.
    PenTimeline m_timeline;
    PenGattAdmission m_admission;
    BootloaderPort m_port;
    PenModes m_modes;
    LinkSchedule m_link; // times here are in microseconds
    QVector<ReceivedWrite> m_writes;
};

} // namespace virtualpen
