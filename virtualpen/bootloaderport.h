#pragma once

#include "bootloader/securedfubootloader.h"
#include "faultconsumption.h"
#include "faultplan.h"
#include "pentypes.h"

#include <memory>
#include <optional>

namespace virtualpen {

class PenTimeline;

// Connects the bootloader's protocol core to the radio: hands it the writes that reach it,
// sends its answers as notifications when they are due, and shapes both with the fault plan.
// Expects the pen's lock to be held throughout.
class BootloaderPort
{
public:
    // What a write set off beyond its answer, for the pen's mode to follow.
    struct Consequences
    {
        AttStatus status = AttStatus::Success;
        std::optional<qint64> restartAt; // the bootloader resets then ...
        quint32 restartVersion = 0;      // ... into an application reporting this version
        bool activity = false;           // restarts the inactivity timer
        bool linkDropped = false;
    };

    BootloaderPort(PenTimeline &timeline, quint64 address, int maxNotificationLength, int answerLatencyMs);

    void start(std::shared_ptr<const InitPacketValidator> validator, const SecureDfuBootloader::Settings &settings,
               quint64 linkGeneration);
    void stop();
    bool running() const { return m_bootloader != nullptr; }

    void setFaults(const FaultPlan &faults);
    const FaultPlan &faults() const { return m_faults; }

    void setNotificationsEnabled(bool enabled);
    Consequences controlPointWrite(const QByteArray &value, qint64 takenAt, qint64 responseDue);
    Consequences packetWrite(const QByteArray &value, qint64 takenAt);
    // The link went: answers still queued for it are dropped, the bootloader goes back to what
    // it keeps over a reconnection, and a new link counts its own packets.
    void linkLost(quint64 newLinkGeneration);

private:
    qint64 queueNotification(qint64 due, const QByteArray &value);

    PenTimeline &m_timeline;
    const quint64 m_address;
    const int m_maxNotificationLength;
    const qint64 m_answerLatency;
    FaultPlan m_faults;
    FaultConsumption m_used;
    std::unique_ptr<SecureDfuBootloader> m_bootloader;
    quint64 m_linkGeneration = 0;
    qint64 m_packetIndex = 0;
    qint64 m_linkPacketBytes = 0;
    qint64 m_lastNotificationDue = 0;
};

} // namespace virtualpen
