#include "virtualpenprivate.h"

#include "defaultinitpacketvalidator.h"
#include "pengattlayout.h"
#include "penuuids.h"

#include <utility>

namespace virtualpen {

VirtualPenPrivate::VirtualPenPrivate(PenConfig config)
    : m_config(std::move(config)),
      m_timeline(m_mutex, [this] { return m_modes.linkGeneration(); }),
      m_admission(m_config.applicationAddress, m_config.link.attMtu),
      m_port(m_timeline, m_admission.bootloaderAddress(), m_admission.maxValueLength(), m_config.link.answerLatencyMs),
      m_modes(m_config, m_config.validator ? m_config.validator : defaultInitPacketValidator(), m_timeline, m_port),
      m_link(m_config.link)
{
    m_port.setFaults(m_config.faults);
}

VirtualPenPrivate::~VirtualPenPrivate()
{
    m_timeline.shutdown();
}

void VirtualPenPrivate::setListener(VirtualPenListener *listener)
{
    // Waits for a call in progress, so a detached listener is never called again.
    m_timeline.setListener(listener);
}

void VirtualPenPrivate::powerOn()
{
    QMutexLocker lock(&m_mutex);
    m_modes.powerOn();
}

PenMode VirtualPenPrivate::mode() const
{
    QMutexLocker lock(&m_mutex);
    return m_modes.mode();
}

quint16 VirtualPenPrivate::firmwareVersion() const
{
    QMutexLocker lock(&m_mutex);
    return m_modes.firmwareVersion();
}

QVector<PenEndpoint> VirtualPenPrivate::endpoints() const
{
    QMutexLocker lock(&m_mutex);
    return m_modes.endpoints();
}

bool VirtualPenPrivate::isReachable(quint64 address) const
{
    QMutexLocker lock(&m_mutex);
    return m_admission.reachable(m_modes.mode(), m_modes.advertising(), address);
}

std::optional<QVector<ServiceInfo>> VirtualPenPrivate::services(quint64 address) const
{
    QMutexLocker lock(&m_mutex);
    if (!m_admission.reachable(m_modes.mode(), m_modes.advertising(), address))
        return std::nullopt;
    return m_modes.mode() == PenMode::Application ? PenGattLayout::application() : PenGattLayout::bootloader();
}

ReadResult VirtualPenPrivate::read(quint64 address, const QUuid &characteristic)
{
    QMutexLocker lock(&m_mutex);
    ReadResult result;
    result.status = admit(address, characteristic, Access::Read);
    if (result.status != AttStatus::Success)
        return result;
    const std::optional<qint64> takenAt = awaitTake(WriteType::WithResponse);
    if (!takenAt)
        return {AttStatus::Unreachable, {}};
    result.status = admit(address, characteristic, Access::Read);
    if (result.status != AttStatus::Success)
        return result;
    result.value = PenGattLayout::pnpId(m_modes.firmwareVersion()); // the only readable value
    if (!awaitResponse(*takenAt))
        return {AttStatus::Unreachable, {}};
    return result;
}

AttStatus VirtualPenPrivate::write(quint64 address, const QUuid &characteristic,
                                   const QByteArray &value, WriteType type)
{
    QMutexLocker lock(&m_mutex);
    const Access access = type == WriteType::WithResponse ? Access::Write : Access::WriteWithoutResponse;
    AttStatus status = admit(address, characteristic, access, value.size());
    if (status != AttStatus::Success)
        return status;
    const std::optional<qint64> takenAt = awaitTake(type);
    if (!takenAt)
        return AttStatus::Unreachable;
    // The pen may have restarted or dropped the link while the write waited for its turn.
    status = admit(address, characteristic, access, value.size());
    if (status != AttStatus::Success)
        return status;

    m_writes.append({address, characteristic, value, type, *takenAt});
    if (!m_admission.ignoredSilently(m_modes.mode(), characteristic, access))
        status = dispatchWrite(characteristic, value, *takenAt);
    // A link lost before the response came back fails the request, although the pen took it.
    if (type == WriteType::WithResponse && !awaitResponse(*takenAt))
        return AttStatus::Unreachable;
    return status;
}

AttStatus VirtualPenPrivate::setNotify(quint64 address, const QUuid &characteristic, bool enabled)
{
    QMutexLocker lock(&m_mutex);
    AttStatus status = admit(address, characteristic, Access::Notify);
    if (status != AttStatus::Success)
        return status;
    // Switching notifications is a write of the descriptor and takes the same time.
    const std::optional<qint64> takenAt = awaitTake(WriteType::WithResponse);
    if (!takenAt)
        return AttStatus::Unreachable;
    status = admit(address, characteristic, Access::Notify);
    if (status != AttStatus::Success)
        return status;
    if (characteristic == uuids::dfuControlPoint())
        m_port.setNotificationsEnabled(enabled);
    if (!awaitResponse(*takenAt))
        return AttStatus::Unreachable;
    return AttStatus::Success;
}

qint64 VirtualPenPrivate::now() const
{
    // The clock alone needs no lock.
    return m_timeline.now();
}

void VirtualPenPrivate::setFaults(const FaultPlan &faults)
{
    QMutexLocker lock(&m_mutex);
    m_port.setFaults(faults);
}

FaultPlan VirtualPenPrivate::faults() const
{
    QMutexLocker lock(&m_mutex);
    return m_port.faults();
}

QVector<ReceivedWrite> VirtualPenPrivate::receivedWrites() const
{
    QMutexLocker lock(&m_mutex);
    return m_writes;
}

void VirtualPenPrivate::clearReceivedWrites()
{
    QMutexLocker lock(&m_mutex);
    m_writes.clear();
}

AttStatus VirtualPenPrivate::admit(quint64 address, const QUuid &characteristic, Access access, int valueLength) const
{
    if (m_timeline.stopping())
        return AttStatus::Unreachable;
    return m_admission.admit(m_modes.mode(), m_modes.advertising(), address, characteristic, access, valueLength);
}

std::optional<qint64> VirtualPenPrivate::awaitTake(WriteType type)
{
    if (m_timeline.stopping())
        return std::nullopt;
    const LinkSchedule::Slot slot = m_link.assign(m_timeline.now(), type == WriteType::WithResponse);
    if (!m_timeline.awaitPenTime(slot.waitUntil))
        return std::nullopt;
    return slot.takenAt;
}

bool VirtualPenPrivate::awaitResponse(qint64 takenAt)
{
    const qint64 latency = m_link.responseLatency();
    if (latency == 0)
        return !m_timeline.stopping();
    // The response is lost with the link if the link went before it was due, whatever
    // happened after.
    const quint64 generationAtTake = m_modes.linkGeneration();
    quint64 generationAtResponse = generationAtTake;
    return m_timeline.awaitPenTime(takenAt + latency, &generationAtResponse)
           && generationAtResponse == generationAtTake;
}

AttStatus VirtualPenPrivate::dispatchWrite(const QUuid &characteristic, const QByteArray &value, qint64 takenAt)
{
    if (m_modes.mode() == PenMode::Application) {
        // The application knows one command: a single 0x00 restarts it into its bootloader.
        if (value == QByteArray(1, '\0') && !m_port.faults().neverRestartToBootloader)
            m_modes.requestBootloader(m_timeline.now());
        return AttStatus::Success;
    }
    if (characteristic == uuids::dfuControlPoint())
        return follow(m_port.controlPointWrite(value, takenAt, takenAt + m_link.responseLatency()));
    return follow(m_port.packetWrite(value, takenAt));
}

AttStatus VirtualPenPrivate::follow(const BootloaderPort::Consequences &consequences)
{
    if (consequences.activity)
        m_modes.bootloaderActivity(m_timeline.now());
    if (consequences.restartAt)
        m_modes.restartIntoApplicationAt(*consequences.restartAt, consequences.restartVersion);
    // The write that drops the link was itself delivered; what follows it finds the link gone.
    if (consequences.linkDropped)
        m_modes.dropLink();
    return consequences.status;
}

} // namespace virtualpen
