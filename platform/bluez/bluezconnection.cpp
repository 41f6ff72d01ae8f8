#include "platform/bluez/bluezconnection.h"

#include "platform/bluez/bluezsignalrouter.h"
#include "platform/platform.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace platform::bluez {

// Silent unless enabled (QT_LOGGING_RULES="vx.platform.bluez.debug=true"): what BlueZ
// answered when a call failed, which the statuses alone cannot tell.
Q_LOGGING_CATEGORY(lcBluez, "vx.platform.bluez", QtWarningMsg)

namespace {

QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("vx-bluez-%1").arg(++counter);
}

} // namespace

BluezConnection::BluezConnection(QString busAddress, std::weak_ptr<BluezSignalSink> signalSink)
    : address(std::move(busAddress)), sink(std::move(signalSink)), connection(QString())
{
}

BluezConnection::~BluezConnection()
{
    QMutexLocker lock(&mutex);
    closeLocked();
}

void BluezConnection::closeLocked()
{
    if (router)
        router->deleteLater(); // it lives in the event thread
    router.clear();
    if (!connection.name().isEmpty())
        QDBusConnection::disconnectFromBus(connection.name());
    connection = QDBusConnection(QString());
}

bool BluezConnection::ensureConnected()
{
    QMutexLocker lock(&mutex);
    QObject *context = platform::eventContext();
    if (!context || !QCoreApplication::instance())
        return false;
    if (connection.isConnected() && router && router->thread() == context->thread())
        return true;

    closeLocked();
    const QString name = nextConnectionName();
    QDBusConnection opened = address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                               : QDBusConnection::connectToBus(address, name);
    if (!opened.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        return false;
    }
    auto *receiver = new BluezSignalRouter(sink, opened);
    receiver->moveToThread(context->thread());
    // Owned by the event thread's context object, so it goes with that thread at the latest.
    QMetaObject::invokeMethod(context, [receiver = QPointer<BluezSignalRouter>(receiver), context] {
        if (receiver)
            receiver->setParent(context);
    });
    if (!receiver->subscribe(opened)) {
        receiver->deleteLater();
        QDBusConnection::disconnectFromBus(name);
        return false;
    }
    connection = opened;
    router = receiver;
    return true;
}

QDBusConnection BluezConnection::current()
{
    QMutexLocker lock(&mutex);
    return connection;
}

QDBusMessage BluezConnection::call(const QDBusMessage &message, int timeoutMs)
{
    QDBusConnection bus = current();
    if (!bus.isConnected())
        return message.createErrorReply(QDBusError::Disconnected, QStringLiteral("Not connected to the bus"));
    const QDBusMessage reply = bus.call(message, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qCDebug(lcBluez) << message.member() << "on" << message.path() << "failed:" << reply.errorName()
                         << reply.errorMessage();
    return reply;
}

void BluezConnection::callInBackground(const QDBusMessage &message, int timeoutMs, std::function<void()> finished)
{
    QPointer<BluezSignalRouter> receiver;
    QDBusConnection bus{QString()};
    {
        QMutexLocker lock(&mutex);
        receiver = router;
        bus = connection;
    }
    if (!bus.isConnected() || !receiver) {
        finished();
        return;
    }
    const QDBusPendingCall pending = bus.asyncCall(message, timeoutMs);
    const bool posted = QMetaObject::invokeMethod(receiver, [receiver, pending, finished] {
        auto *watcher = new QDBusPendingCallWatcher(pending, receiver);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver, [finished](QDBusPendingCallWatcher *done) {
            finished();
            done->deleteLater();
        });
    });
    if (!posted)
        finished();
}

} // namespace platform::bluez
