/*
 * Starts a private dbus-daemon and the virtual pen program on that bus, then prepares the pen
 * between transfers through its own named connection. start reads the address the daemon prints,
 * launches the pen with it and waits until org.bluez is registered. enterBootloader first brings
 * the application device to connected with resolved services. It then restarts discovery, writes
 * one zero byte to a fixed characteristic and waits for the bootloader device to appear or be
 * heard again. SignalCatch carries each of these waits: a slot that quits its own event loop once
 * the expected signal arrives.
 */
#include "penbusprocess.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVariantMap>

namespace {

// Bounds each process start and stop, each blocking call and each wait for a signal.
constexpr int boundMs = 20000;
const QString bluez = QStringLiteral("org.bluez");
// The BlueZ path on hci0 for address C0:FF:EE:00:00:10, the value main.cpp uses as
// applicationAddress.
const QString applicationPath = QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_10");
const QString preparerName = QStringLiteral("vx-bench-preparer");

// Collects what it is told to wait for, and ends the wait.
class SignalCatch : public QObject
{
    Q_OBJECT
public:
    // The object the expected signal must concern.
    QString path;
    // With RSSI, any change that includes RSSI counts as being heard. Any other property must
    // change to true.
    QString property = QStringLiteral("RSSI");
    // Once set, it stays set and later signals are ignored.
    bool caught = false;
    QEventLoop loop;

public slots:
    // The device appears, or, when it is still known from before, is heard again.
    void receive(const QDBusMessage &message)
    {
        if (caught)
            return;
        if (message.member() == QLatin1String("InterfacesAdded")) {
            // The first argument of InterfacesAdded is the path of the new object.
            caught = message.arguments().value(0).value<QDBusObjectPath>().path() == path;
        } else if (message.path() == path && message.arguments().size() == 3) {
            const QVariantMap changed = qdbus_cast<QVariantMap>(message.arguments().at(1).value<QDBusArgument>());
            // Example: with property ServicesResolved, a change carrying ServicesResolved=false
            // does not count; with RSSI, any RSSI value does.
            caught = changed.contains(property) && (property == QLatin1String("RSSI") || changed.value(property).toBool());
        }
        if (caught)
            loop.quit();
    }
};

} // namespace

PenBusProcess::~PenBusProcess()
{
    // The preparer connection is closed first. The pen and then the daemon each get a terminate, a
    // bounded wait, and a kill if they are still running.
    QDBusConnection::disconnectFromBus(preparerName);
    for (QProcess *process : {&pen, &daemon}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(boundMs))
            process->kill();
        process->waitForFinished(boundMs);
    }
}

bool PenBusProcess::start(const QString &penProgram, const QStringList &penArguments)
{
    // --nofork keeps the daemon as this child so it can be stopped. --print-address=1 writes the
    // bus address as a line on standard output, which is read next.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon.waitForStarted(boundMs))
        return false;
    // Waits until a whole line is available; each wait is bounded, and a silent daemon makes start
    // fail.
    while (!daemon.canReadLine()) {
        if (!daemon.waitForReadyRead(boundMs))
            return false;
    }
    busAddress = QString::fromUtf8(daemon.readLine()).trimmed();
    preparer = QDBusConnection::connectToBus(busAddress, preparerName);
    if (!preparer.isConnected())
        return false;

    // The watcher and the timeout are set up before the pen starts, so a registration that happens
    // early cannot be missed.
    QDBusServiceWatcher watcher(bluez, preparer, QDBusServiceWatcher::WatchForRegistration);
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    QTimer::singleShot(boundMs, &loop, &QEventLoop::quit);
    // Its activity lines are not needed.
    pen.setStandardOutputFile(QProcess::nullDevice());
    pen.setStandardErrorFile(QProcess::nullDevice());
    // The pen gets the private bus address ahead of any caller arguments.
    pen.start(penProgram, QStringList{QStringLiteral("--bus"), busAddress} + penArguments);
    if (!pen.waitForStarted(boundMs))
        return false;
    loop.exec();
    // The result comes from asking the bus, so it is correct whether the loop ended on
    // registration or on the timeout.
    return preparer.interface()->isServiceRegistered(bluez);
}

bool PenBusProcess::stopPen()
{
    if (pen.state() != QProcess::NotRunning) {
        pen.terminate();
        if (!pen.waitForFinished(boundMs)) {
            pen.kill();
            pen.waitForFinished(boundMs);
            return false;
        }
    }
    // True only when the pen exits normally with code 0. A pen that has to be killed returns false
    // at once.
    return pen.exitStatus() == QProcess::NormalExit && pen.exitCode() == 0;
}

QString PenBusProcess::characteristicPath(const QString &devicePath, const QString &uuid)
{
    // The reply is parsed without checking its type.
    const QDBusMessage reply = call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                    QStringLiteral("GetManagedObjects"));
    // a{oa{sa{sv}}}, read by hand: the bench registers no D-Bus types of its own.
    const QDBusArgument objects = reply.arguments().value(0).value<QDBusArgument>();
    QString found;
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        objects.beginMapEntry();
        objects >> path >> interfaces;
        objects.endMapEntry();
        const QVariantMap characteristic = interfaces.value(QStringLiteral("org.bluez.GattCharacteristic1"));
        // The UUID is compared without regard to case. When several characteristics match, the
        // last one listed wins, and the result is empty when none does.
        if (path.path().startsWith(devicePath + QLatin1Char('/'))
            && characteristic.value(QStringLiteral("UUID")).toString().compare(uuid, Qt::CaseInsensitive) == 0)
            found = path.path();
    }
    objects.endMap();
    return found;
}

bool PenBusProcess::enterBootloader()
{
    const QString device = QStringLiteral("org.bluez.Device1");
    // The application device must be connected with resolved services before the restart write.
    if (!resolve(applicationPath))
        return false;
    // A fresh discovery session for each start, as the window's watcher opens one when it starts.
    const QString adapter = QStringLiteral("org.bluez.Adapter1");
    // The result of StopDiscovery is not checked.
    call(QStringLiteral("/org/bluez/hci0"), adapter, QStringLiteral("StopDiscovery"));
    call(QStringLiteral("/org/bluez/hci0"), adapter, QStringLiteral("StartDiscovery"));
    SignalCatch found;
    found.path = bootloaderPath();
    // Both subscriptions are made before the restart write, so the bootloader's appearance cannot
    // fall before them. InterfacesAdded covers a new device; PropertiesChanged on the bootloader
    // path covers one still known from before.
    preparer.connect(bluez, QString(), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                     QStringLiteral("InterfacesAdded"), &found, SLOT(receive(QDBusMessage)));
    preparer.connect(bluez, bootloaderPath(), QStringLiteral("org.freedesktop.DBus.Properties"),
                     QStringLiteral("PropertiesChanged"), &found, SLOT(receive(QDBusMessage)));
    // One zero byte is written with write type "command"; only the method reply is checked.
    const QDBusMessage restart = call(applicationPath + QStringLiteral("/service0011/char0012"),
                                      QStringLiteral("org.bluez.GattCharacteristic1"), QStringLiteral("WriteValue"),
                                      {QByteArray(1, '\0'),
                                       QVariant::fromValue(QVariantMap{{QStringLiteral("type"), QStringLiteral("command")}})});
    if (restart.type() != QDBusMessage::ReplyMessage)
        return false;
    // The loop runs only if nothing has been caught yet, and it ends on the catch or after 20 s,
    // whichever comes first.
    QTimer::singleShot(boundMs, &found.loop, &QEventLoop::quit);
    if (!found.caught)
        found.loop.exec();
    // Unsubscribed before found leaves scope, so no signal reaches a destroyed object.
    preparer.disconnect(bluez, QString(), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                        QStringLiteral("InterfacesAdded"), &found, SLOT(receive(QDBusMessage)));
    preparer.disconnect(bluez, bootloaderPath(), QStringLiteral("org.freedesktop.DBus.Properties"),
                        QStringLiteral("PropertiesChanged"), &found, SLOT(receive(QDBusMessage)));
    return found.caught;
}

// Each pass reads the state, returns once services are resolved, asks for Connect when the device
// is not connected, and otherwise waits for a change until the shared deadline. The passes repeat
// until the deadline expires, and false means it ran out.
bool PenBusProcess::resolve(const QString &devicePath)
{
    // Connected with its services resolved, as after the window's version query.
    QDeadlineTimer deadline(boundMs);
    while (!deadline.hasExpired()) {
        const QDBusMessage state = call(devicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("GetAll"), {QStringLiteral("org.bluez.Device1")});
        const QVariantMap values = qdbus_cast<QVariantMap>(state.arguments().value(0).value<QDBusArgument>());
        if (values.value(QStringLiteral("ServicesResolved")).toBool())
            return true;
        if (!values.value(QStringLiteral("Connected")).toBool())
            call(devicePath, QStringLiteral("org.bluez.Device1"), QStringLiteral("Connect"));
        SignalCatch changed;
        changed.path = devicePath;
        changed.property = QStringLiteral("ServicesResolved");
        preparer.connect(bluez, devicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                         QStringLiteral("PropertiesChanged"), &changed, SLOT(receive(QDBusMessage)));
        // qMax keeps the timeout at least 1 ms when the deadline is almost spent. The timer has
        // changed.loop as its context, so it is dropped when that loop goes away.
        QTimer::singleShot(qMax<qint64>(1, deadline.remainingTime()), &changed.loop, &QEventLoop::quit);
        // The state is asked again after the subscription, so no change falls between.
        const QDBusMessage again = call(devicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("GetAll"), {QStringLiteral("org.bluez.Device1")});
        if (!qdbus_cast<QVariantMap>(again.arguments().value(0).value<QDBusArgument>())
                 .value(QStringLiteral("ServicesResolved")).toBool())
            changed.loop.exec();
        // Unsubscribed before changed is destroyed at the end of this pass.
        preparer.disconnect(bluez, devicePath, QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("PropertiesChanged"), &changed, SLOT(receive(QDBusMessage)));
    }
    return false;
}

QDBusMessage PenBusProcess::call(const QString &path, const QString &interface, const QString &member,
                                 const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(bluez, path, interface, member);
    message.setArguments(arguments);
    // Blocks without running the event loop for up to 20 s. Failures come back as error messages,
    // not as exceptions.
    return preparer.call(message, QDBus::Block, boundMs);
}

#include "penbusprocess.moc"
