#pragma once

#include "penconfig.h"
#include "pentypes.h"

#include <memory>

namespace virtualpen {

class BootloaderPort;
class InitPacketValidator;
class PenTimeline;

// The pen's life between its application and its bootloader: restarts, the link dropping and
// advertising again, the bootloader's inactivity reset, and the endpoints a scan sees meanwhile.
// Expects the pen's lock to be held throughout.
class PenModes
{
public:
    PenModes(const PenConfig &config, std::shared_ptr<const InitPacketValidator> validator,
             PenTimeline &timeline, BootloaderPort &port);

    PenMode mode() const { return m_mode; }
    quint16 firmwareVersion() const { return m_firmwareVersion; }
    bool advertising() const { return m_advertising; }
    quint64 linkGeneration() const { return m_linkGeneration; }
    const QVector<PenEndpoint> &endpoints() const { return m_endpoints; }

    void powerOn();
    // The application's one command: restart into the bootloader.
    void requestBootloader(qint64 now);
    void restartIntoApplicationAt(qint64 at, quint32 version);
    void bootloaderActivity(qint64 now);
    // The link to the bootloader dropped: it advertises again for a new connection.
    void dropLink();

private:
    void restartIntoBootloader();
    void advertiseBootloaderAgain(quint64 generation);
    void restartIntoApplication(quint32 version);
    void armInactivityTimer(qint64 now);
    void giveBootloaderSignalStrength(quint64 generation);
    PenEndpoint applicationEndpoint() const;
    PenEndpoint bootloaderEndpoint() const;
    void addEndpoint(const PenEndpoint &endpoint);
    void removeEndpoint(const QString &id);

    const PenConfig &m_config;
    std::shared_ptr<const InitPacketValidator> m_validator;
    PenTimeline &m_timeline;
    BootloaderPort &m_port;

    PenMode m_mode = PenMode::Off;
    quint16 m_firmwareVersion = 0;
    bool m_restartPending = false;
    bool m_advertising = false;
    quint64 m_linkGeneration = 0;
    quint64 m_inactivityGeneration = 0;
    QVector<PenEndpoint> m_endpoints;
};

} // namespace virtualpen
