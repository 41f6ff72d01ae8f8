#include "platform/bluez/bluezdevicelink.h"

#include "platform/bluez/bluezconnection.h"
#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezcontext.h"
#include "platform/bluez/bluezdispatcher.h"
#include "platform/bluez/bluezerrors.h"
#include "platform/bluez/bluezvalues.h"

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>

namespace platform::bluez {

namespace {

// Property signals wake the wait at once; this re-reads the state now and then in case the
// waiting thread is the one that would deliver them.
constexpr int stateRecheckMs = 200;

int remainingMs(const QDeadlineTimer &deadline)
{
    // At least 1: QtDBus reads 0 as "its own default", which is far longer.
    return int(std::max<qint64>(1, deadline.remainingTime()));
}

} // namespace

BluezDeviceLink::BluezDeviceLink(std::shared_ptr<BluezContext> context, QString path)
    : shared(std::move(context)), devicePath(std::move(path))
{
}

BluezDeviceLink::~BluezDeviceLink()
{
    if (!connectedHere)
        return;
    // BlueZ answers Disconnect only once the link is down (about 2 s): nobody waits for it
    // here, but a new connection to this device waits until it is through.
    BluezDispatcher &dispatcher = shared->dispatcher();
    const int bound = shared->timeouts().disconnectMs;
    dispatcher.beginDisconnect(devicePath, bound);
    QDBusMessage message = QDBusMessage::createMethodCall(Name::service, devicePath, Name::device,
                                                          QStringLiteral("Disconnect"));
    message.setAutoStartService(false);
    std::weak_ptr<BluezDispatcher> weakDispatcher = shared->sharedDispatcher();
    shared->connection().callInBackground(message, bound, [weakDispatcher, path = devicePath] {
        if (const auto target = weakDispatcher.lock())
            target->endDisconnect(path);
    });
}

GattCommunicationStatus BluezDeviceLink::readState(DeviceState &state, int timeoutMs)
{
    const QDBusMessage reply =
        shared->call(devicePath, Name::properties, QStringLiteral("GetAll"), {Name::device}, timeoutMs);
    const GattCommunicationStatus status = statusOfReply(reply);
    if (status != GattCommunicationStatus::Success)
        return status;
    const std::optional<QVariantMap> properties =
        reply.arguments().size() == 1 ? propertyMapFrom(reply.arguments().constFirst()) : std::nullopt;
    if (!properties)
        return GattCommunicationStatus::ProtocolError;
    state.connected = boolProperty(*properties, QStringLiteral("Connected")).value_or(false);
    state.servicesResolved = boolProperty(*properties, QStringLiteral("ServicesResolved")).value_or(false);
    return GattCommunicationStatus::Success;
}

GattCommunicationStatus BluezDeviceLink::resolveServices()
{
    const QDeadlineTimer deadline(shared->timeouts().connectMs);
    QMutexLocker lock(&resolving);
    if (!shared->connection().ensureConnected())
        return GattCommunicationStatus::Unreachable;
    BluezDispatcher &dispatcher = shared->dispatcher();
    if (!dispatcher.waitWhileDisconnecting(devicePath, deadline))
        return GattCommunicationStatus::Unreachable;

    const int callBound = shared->timeouts().callMs;
    DeviceState state;
    GattCommunicationStatus status = readState(state, std::min(callBound, remainingMs(deadline)));
    if (status != GattCommunicationStatus::Success)
        return status;
    if (state.connected && state.servicesResolved)
        return GattCommunicationStatus::Success;

    bool linkedByUs = false;
    if (!state.connected) {
        // Connect answers once the link is up, before the services are resolved.
        const QDBusMessage reply =
            shared->call(devicePath, Name::device, QStringLiteral("Connect"), {}, remainingMs(deadline));
        status = statusOfReply(reply);
        if (status == GattCommunicationStatus::Success) {
            connectedHere = true;
            linkedByUs = true;
        } else if (reply.errorName() != QLatin1String("org.bluez.Error.InProgress")
                   && reply.errorName() != QLatin1String("org.bluez.Error.AlreadyConnected")) {
            return status;
        }
    }

    for (;;) {
        const quint64 seen = dispatcher.changeCount();
        if (deadline.hasExpired())
            return GattCommunicationStatus::Unreachable;
        status = readState(state, std::min(callBound, remainingMs(deadline)));
        if (status != GattCommunicationStatus::Success)
            return status;
        if (state.connected && state.servicesResolved)
            return GattCommunicationStatus::Success;
        if (linkedByUs && !state.connected)
            return GattCommunicationStatus::Unreachable; // the link dropped while resolving
        dispatcher.waitForChange(seen, std::min(stateRecheckMs, remainingMs(deadline)));
    }
}

} // namespace platform::bluez
