/*
 * Counts, per adapter path, how many callers use this process's one LE discovery session. acquire
 * sets the LE-only filter and starts discovery only for the first user, and release stops it only
 * when the count falls to zero. Both run under one mutex and first drop every count recorded under
 * an earlier bluetoothd, since that daemon's sessions died with it.
 */
#include "platform/bluez/bluezdiscovery.h"

#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezcontext.h"
#include "platform/bluez/bluezdispatcher.h"
#include "platform/bluez/bluezerrors.h"

#include <QDBusMessage>
#include <QMutexLocker>
#include <QVariantMap>

namespace platform::bluez {

BluezDiscovery::BluezDiscovery(BluezContext &owner) : context(owner) {}

void BluezDiscovery::forgetSessionsOfDepartedService()
{
    // A moved departure count means bluetoothd restarted: with generation 0 and current 1, all
    // counts are cleared, so the next acquire starts a new session instead of only incrementing a
    // stale count.
    const quint64 current = context.dispatcher().serviceGeneration();
    if (current != generation) {
        users.clear();
        generation = current;
    }
}

GattCommunicationStatus BluezDiscovery::acquire(const QString &adapterPath)
{
    QMutexLocker lock(&mutex);
    forgetSessionsOfDepartedService();
    if (users.value(adapterPath) > 0) {
        ++users[adapterPath];
        return GattCommunicationStatus::Success;
    }
    const int bound = context.timeouts().callMs;
    const QVariantMap leOnly{{QStringLiteral("Transport"), QStringLiteral("le")}};
    QDBusMessage reply = context.call(adapterPath, Name::adapter, QStringLiteral("SetDiscoveryFilter"),
                                      {leOnly}, bound);
    GattCommunicationStatus status = statusOfReply(reply);
    if (status != GattCommunicationStatus::Success)
        return status;
    reply = context.call(adapterPath, Name::adapter, QStringLiteral("StartDiscovery"), {}, bound);
    status = statusOfReply(reply);
    // Our own session left running by an earlier StopDiscovery that failed serves as well.
    if (status != GattCommunicationStatus::Success && reply.errorName() != QLatin1String("org.bluez.Error.InProgress"))
        return status;
    users.insert(adapterPath, 1);
    return GattCommunicationStatus::Success;
}

void BluezDiscovery::release(const QString &adapterPath)
{
    QMutexLocker lock(&mutex);
    forgetSessionsOfDepartedService();
    // An adapter that was never acquired reads 0, so remaining is -1; the remove below then finds
    // nothing and no StopDiscovery is sent.
    const int remaining = users.value(adapterPath) - 1;
    if (remaining > 0) {
        users.insert(adapterPath, remaining);
        return;
    }
    if (users.remove(adapterPath) == 0)
        return;
    // Its answer does not matter: a session that is already gone is what we want.
    context.call(adapterPath, Name::adapter, QStringLiteral("StopDiscovery"), {}, context.timeouts().callMs);
}

} // namespace platform::bluez
