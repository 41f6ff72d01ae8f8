#include "penmodes.h"

#include "bootloaderport.h"
#include "pentimeline.h"
#include "virtualpenlistener.h"

namespace virtualpen {

namespace {

const QString applicationName = QStringLiteral("VX Zaro Pen");
const QString bootloaderName = QStringLiteral("CalvoraOTA");
constexpr qint16 applicationRssi = -52;
constexpr qint16 bootloaderRssi = -58;

// The pen keeps time in microseconds so that a delay of N ms never ends early through
// rounding: a client measuring in whole milliseconds always sees at least N.
constexpr qint64 microseconds(qint64 milliseconds) { return milliseconds * 1000; }

QString endpointId(const char *role, quint64 address)
{
    return QStringLiteral("virtualpen-%1-%2")
        .arg(QLatin1String(role))
        .arg(address, 12, 16, QLatin1Char('0'))
        .toLower();
}

} // namespace

PenModes::PenModes(const PenConfig &config, std::shared_ptr<const InitPacketValidator> validator,
                   PenTimeline &timeline, BootloaderPort &port)
    : m_config(config),
      m_validator(std::move(validator)),
      m_timeline(timeline),
      m_port(port),
      m_firmwareVersion(config.firmwareVersion)
{
}

void PenModes::powerOn()
{
    if (m_mode != PenMode::Off)
        return;
    m_mode = PenMode::Application;
    addEndpoint(applicationEndpoint());
}

void PenModes::requestBootloader(qint64 now)
{
    if (m_restartPending)
        return;
    m_restartPending = true;
    m_timeline.at(now + microseconds(m_config.restartDelayMs), [this] { restartIntoBootloader(); });
}

void PenModes::restartIntoApplicationAt(qint64 at, quint32 version)
{
    m_timeline.at(at + microseconds(m_config.restartDelayMs), [this, version] { restartIntoApplication(version); });
}

void PenModes::bootloaderActivity(qint64 now)
{
    if (m_mode == PenMode::Bootloader)
        armInactivityTimer(now);
}

void PenModes::dropLink()
{
    m_advertising = false;
    ++m_linkGeneration;
    m_port.linkLost(m_linkGeneration);
    removeEndpoint(bootloaderEndpoint().id);
    const quint64 generation = m_linkGeneration;
    m_timeline.at(m_timeline.now() + microseconds(m_config.readvertiseDelayMs),
                  [this, generation] { advertiseBootloaderAgain(generation); });
}

void PenModes::advertiseBootloaderAgain(quint64 generation)
{
    if (m_mode != PenMode::Bootloader || generation != m_linkGeneration)
        return;
    m_advertising = true;
    addEndpoint(bootloaderEndpoint());
    m_timeline.at(m_timeline.now() + microseconds(m_config.rssiDelayMs),
                  [this, generation] { giveBootloaderSignalStrength(generation); });
}

void PenModes::restartIntoBootloader()
{
    m_restartPending = false;
    if (m_mode != PenMode::Application)
        return;
    m_mode = PenMode::Bootloader;
    m_advertising = true;
    ++m_linkGeneration;
    SecureDfuBootloader::Settings settings;
    settings.applicationVersion = m_firmwareVersion;
    settings.hardwareVersion = m_config.hardwareVersion;
    settings.softDeviceId = m_config.softDeviceId;
    settings.bankSize = m_config.bankSize;
    m_port.start(m_validator, settings, m_linkGeneration);
    removeEndpoint(applicationEndpoint().id);
    addEndpoint(bootloaderEndpoint());
    armInactivityTimer(m_timeline.now());
    const quint64 generation = m_linkGeneration;
    m_timeline.at(m_timeline.now() + microseconds(m_config.rssiDelayMs),
                  [this, generation] { giveBootloaderSignalStrength(generation); });
}

void PenModes::restartIntoApplication(quint32 version)
{
    if (m_mode != PenMode::Bootloader)
        return;
    m_mode = PenMode::Application;
    m_firmwareVersion = quint16(version); // the PnP ID has room for 16 bits
    m_advertising = false;
    ++m_linkGeneration;
    m_port.stop();
    removeEndpoint(bootloaderEndpoint().id);
    addEndpoint(applicationEndpoint());
}

void PenModes::armInactivityTimer(qint64 now)
{
    const quint64 armed = ++m_inactivityGeneration;
    const quint32 keptVersion = m_firmwareVersion;
    m_timeline.at(now + microseconds(m_config.inactivityTimeoutMs), [this, armed, keptVersion] {
        if (armed == m_inactivityGeneration)
            restartIntoApplication(keptVersion);
    });
}

void PenModes::giveBootloaderSignalStrength(quint64 generation)
{
    if (m_mode != PenMode::Bootloader || generation != m_linkGeneration)
        return;
    const QString id = bootloaderEndpoint().id;
    for (PenEndpoint &endpoint : m_endpoints) {
        if (endpoint.id != id)
            continue;
        endpoint.rssi = bootloaderRssi;
        const PenEndpoint updated = endpoint;
        m_timeline.deliver(m_timeline.now(),
                           [updated](VirtualPenListener &listener) { listener.endpointUpdated(updated); });
    }
}

PenEndpoint PenModes::applicationEndpoint() const
{
    PenEndpoint endpoint;
    endpoint.address = m_config.applicationAddress;
    endpoint.id = endpointId("app", endpoint.address);
    endpoint.name = applicationName;
    endpoint.paired = true;
    endpoint.rssi = applicationRssi;
    return endpoint;
}

PenEndpoint PenModes::bootloaderEndpoint() const
{
    PenEndpoint endpoint;
    endpoint.address = m_config.applicationAddress + 1;
    endpoint.id = endpointId("dfu", endpoint.address);
    endpoint.name = bootloaderName;
    endpoint.paired = false;
    return endpoint;
}

void PenModes::addEndpoint(const PenEndpoint &endpoint)
{
    m_endpoints.append(endpoint);
    m_timeline.deliver(m_timeline.now(), [endpoint](VirtualPenListener &listener) { listener.endpointAdded(endpoint); });
}

void PenModes::removeEndpoint(const QString &id)
{
    for (int i = 0; i < m_endpoints.size(); ++i) {
        if (m_endpoints.at(i).id != id)
            continue;
        m_endpoints.remove(i);
        m_timeline.deliver(m_timeline.now(), [id](VirtualPenListener &listener) { listener.endpointRemoved(id); });
        return;
    }
}

} // namespace virtualpen
