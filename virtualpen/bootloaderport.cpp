/*
 * Puts a fault plan between the radio and a SecureDfuBootloader: control point writes may be
 * replaced by a forced answer, packets may be lost, altered or followed by a link drop, and each
 * notification the bootloader makes is scheduled on the PenTimeline after the answer latency and
 * any fault delay, tagged with the current link generation. start builds a fresh bootloader and
 * must come before either write, which use it unchecked; stop destroys it. Notifications keep
 * their creation order because each is due no earlier than the one before it, and a restart is
 * placed after both the answer and the write's own response.
 */
#include "bootloaderport.h"

#include "faultinjector.h"
#include "pentimeline.h"
#include "penuuids.h"
#include "virtualpenlistener.h"

#include <utility>

namespace virtualpen {

namespace {

// Timeline times such as takenAt are in microseconds, so 20 ms becomes 20000.
constexpr qint64 microseconds(qint64 milliseconds) { return milliseconds * 1000; }

} // namespace

// The latency is converted once here, so every due time below is plain microsecond arithmetic.
BootloaderPort::BootloaderPort(PenTimeline &timeline, quint64 address, int maxNotificationLength,
                               int answerLatencyMs)
    : m_timeline(timeline),
      m_address(address),
      m_maxNotificationLength(maxNotificationLength),
      m_answerLatency(microseconds(answerLatencyMs))
{
}

// Each start begins a new bootloader with no progress, and restarts the packet index that packet
// faults are keyed to, and the byte count that decides disconnects; the fault plan, its
// consumption and the last notification time carry over.
void BootloaderPort::start(std::shared_ptr<const InitPacketValidator> validator,
                           const SecureDfuBootloader::Settings &settings, quint64 linkGeneration)
{
    m_bootloader = std::make_unique<SecureDfuBootloader>(std::move(validator), settings);
    m_linkGeneration = linkGeneration;
    m_packetIndex = 0;
    m_linkPacketBytes = 0;
}

// After this, running() is false and setNotificationsEnabled and linkLost leave the bootloader
// alone.
void BootloaderPort::stop()
{
    m_bootloader.reset();
}

// A new plan starts with nothing of it used, so its one-off faults can fire again.
void BootloaderPort::setFaults(const FaultPlan &faults)
{
    m_faults = faults;
    m_used = {};
}

void BootloaderPort::setNotificationsEnabled(bool enabled)
{
    if (m_bootloader)
        m_bootloader->setNotificationsEnabled(enabled);
}

BootloaderPort::Consequences BootloaderPort::controlPointWrite(const QByteArray &value, qint64 takenAt,
                                                               qint64 responseDue)
{
    using securedfu::byteOf;
    Consequences consequences;
    SecureDfuBootloader::Response response;
    // A forced answer stands in for the bootloader's, after the attribute level checks.
    const std::optional<QByteArray> forced = FaultInjector::forcedAnswer(m_faults, value);
    // A forced answer only replaces the bootloader's while notifications are on; otherwise the
    // bootloader sees the write and reports the CCCD error itself. A forced answer leaves the
    // bootloader's state, the restart and the activity flag untouched.
    if (forced && m_bootloader->notificationsEnabled())
        response.notification = forced;
    else
        response = m_bootloader->controlPointWrite(value);
    // A rejected write gets only its ATT status: no notification, no restart, no activity.
    switch (response.status) {
    case SecureDfuBootloader::WriteStatus::CccdImproperlyConfigured:
        consequences.status = AttStatus::CccdImproperlyConfigured;
        return consequences;
    case SecureDfuBootloader::WriteStatus::InvalidAttributeValueLength:
        consequences.status = AttStatus::InvalidAttributeValueLength;
        return consequences;
    case SecureDfuBootloader::WriteStatus::Accepted:
        break;
    }

    // The first byte of the request is its opcode, which picks how the answer is shaped.
    const quint8 opcode = quint8(value.at(0));
    // Only an Execute that makes the bootloader restart counts as finishing the image, so only it
    // gets the slow-final-execute delay.
    const bool completesImage = response.restart != SecureDfuBootloader::Restart::None
                                && opcode == byteOf(securedfu::Opcode::Execute);
    // Example: takenAt 1000000, latency 20000, notificationDelayMs 5 and slowFinalExecuteMs 300 on
    // a finishing Execute give 1000000 + 20000 + 305000 = 1325000.
    qint64 answerDue = takenAt + m_answerLatency
                       + microseconds(m_faults.notificationDelayMs + (completesImage ? m_faults.slowFinalExecuteMs : 0));
    // queueNotification can move the answer later to keep order; the returned time is used for the
    // restart so it never comes before the answer.
    if (response.notification)
        answerDue = queueNotification(answerDue, FaultInjector::shapeAnswer(m_faults, m_used, opcode,
                                                                            *response.notification));
    consequences.activity = response.activity;
    // The bootloader resets once its answer is out, and never before the write's own
    // response, which it gives as soon as it accepts the write.
    if (response.restart != SecureDfuBootloader::Restart::None) {
        // Example: answerDue 1325000 and responseDue 1400000 give a restart at 1400001, just after
        // the write response.
        consequences.restartAt = qMax(answerDue, responseDue + 1);
        consequences.restartVersion = response.firmwareVersion;
    }
    return consequences;
}

BootloaderPort::Consequences BootloaderPort::packetWrite(const QByteArray &value, qint64 takenAt)
{
    Consequences consequences;
    // The index advances for lost packets too, so packet faults count every packet the client sent
    // since start, across links.
    const qint64 index = m_packetIndex++;
    if (FaultInjector::packetLost(m_faults, index))
        return consequences; // a write command is never acknowledged, so the client cannot tell

    const QByteArray bytes = FaultInjector::packetOnArrival(m_faults, index, value);
    // The disconnect threshold counts bytes as they arrived, after any alteration, and only for
    // packets that were not lost.
    m_linkPacketBytes += bytes.size();
    const SecureDfuBootloader::Response response = m_bootloader->packetWrite(bytes);
    // A receipt notification is queued as made, without the answer shaping that control point
    // answers get.
    if (response.notification)
        queueNotification(takenAt + m_answerLatency + microseconds(m_faults.notificationDelayMs),
                          *response.notification);
    // The link drops only after the bootloader has taken this packet, so that packet counts as
    // received.
    consequences.linkDropped = FaultInjector::disconnectsNow(m_faults, m_used, m_linkPacketBytes);
    return consequences;
}

// The generation is passed with every queued delivery, so a new one separates answers made for the
// old link; the packet index is kept, only the per-link byte count restarts.
void BootloaderPort::linkLost(quint64 newLinkGeneration)
{
    m_linkGeneration = newLinkGeneration;
    m_linkPacketBytes = 0;
    if (m_bootloader)
        m_bootloader->linkLost();
}

qint64 BootloaderPort::queueNotification(qint64 due, const QByteArray &value)
{
    // Notifications leave in the order they were made, whatever delays apply.
    due = qMax(due, m_lastNotificationDue);
    // A lost notification does not advance the last due time, so later ones are not held back for
    // it.
    if (FaultInjector::notificationLost(m_faults, m_used))
        return due;
    m_lastNotificationDue = due;
    // A notification carries at most one ATT payload; the stack cuts what is longer.
    const QByteArray sent = value.left(m_maxNotificationLength);
    // The callback holds its own copies of the address and the bytes, not the port.
    const quint64 address = m_address;
    m_timeline.deliver(
        due,
        [address, sent](VirtualPenListener &listener) { listener.notification(address, uuids::dfuControlPoint(), sent); },
        m_linkGeneration);
    return due;
}

} // namespace virtualpen
