/*
 * Runs a private dbus-daemon session bus with the virtual pen process on it, and gives tests
 * blocking D-Bus calls and a recorded list of the signals that arrive. start must come first. It
 * launches the daemon and reads its address from the first line the daemon prints. It opens the
 * first client and subscribes the recorder to three signal members, then launches the pen and
 * waits until it owns org.bluez. Every call goes to service org.bluez through callOn and blocks.
 * Signal checks scan the recorder's list from an index taken before an action, and waitUntil keeps
 * the event loop running so that list can grow. The destructor stops the pen, drops the recorder,
 * closes each client name still listed, then ends the daemon.
 */
#include "penbus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

using ObjectMap = QMap<QString, QMap<QString, QVariantMap>>;

namespace {

// One bound, used for each separate wait in start and stopPen, so a whole start can take several
// times this long.
const int startBoundMs = scaledBoundMs(20000);
const QString bluez = QStringLiteral("org.bluez");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

PenBus::PenBus(QObject *parent) : QObject(parent)
{
    // With merged channels, readAll in penOutput and stopPen collects the pen's stdout and stderr
    // as one stream.
    m_pen.setProcessChannelMode(QProcess::MergedChannels);
}

PenBus::~PenBus()
{
    // The pen goes first; whatever it prints while stopping is kept in m_penOutput.
    stopPen();
    // Before the connections close (see SignalRecorder): destroyed while its connection still
    // runs, it leaves QtDBus's receivers at once, and the close finds nothing of it.
    m_recorder.reset();
    // These are the names given to newClient and not yet dropped, including the first client's.
    for (const QString &name : qAsConst(m_clientNames))
        QDBusConnection::disconnectFromBus(name);
    // Polite stop first; kill only when terminate has not ended the daemon within the bound. The
    // second wait reaps it after a kill.
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(scaledBoundMs(5000)))
            m_daemon.kill();
        m_daemon.waitForFinished(scaledBoundMs(5000));
    }
}

bool PenBus::start(const QStringList &penArguments)
{
    // --nofork keeps the daemon as this child so QProcess can end it, and --print-address=1 writes
    // the address to stdout, where it is read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(startBoundMs)) {
        qWarning("dbus-daemon does not start");
        return false;
    }
    // The output can arrive in pieces, so the loop waits until a whole line is there; each wait
    // gets the full bound again.
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead(startBoundMs)) {
            qWarning("dbus-daemon prints no address");
            return false;
        }
    }
    // trimmed drops the newline, leaving an address that connectToBus takes as it is.
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    m_client = newClient(QStringLiteral("penbus-client"));
    if (!m_client.isConnected()) {
        qWarning("cannot connect to the private bus");
        return false;
    }
    // Empty service, path and interface match these members from any sender;
    // SignalRecorder::record then keeps only the paths it wants. Subscribing before the pen starts
    // means the pen's earliest signals are recorded too.
    for (const char *name : {"PropertiesChanged", "InterfacesAdded", "InterfacesRemoved"})
        m_client.connect(QString(), QString(), QString(), QLatin1String(name), m_recorder.get(),
                         SLOT(record(QDBusMessage)));

    // The watcher and its spy exist before the pen starts, so a registration that comes quickly is
    // still caught.
    QDBusServiceWatcher watcher(bluez, m_client, QDBusServiceWatcher::WatchForRegistration);
    QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
    // Output is gathered as it arrives, so the warning below and later penOutput calls can show it
    // even once the process has ended.
    connect(&m_pen, &QProcess::readyRead, this, [this] { m_penOutput += m_pen.readAll(); });
    // The pen always gets --bus with this daemon's address, followed by the test's own arguments.
    m_pen.start(QStringLiteral(VX_VIRTUAL_PEN), QStringList{QStringLiteral("--bus"), m_address} + penArguments);
    if (!m_pen.waitForStarted(startBoundMs)) {
        qWarning("vx-virtual-pen does not start");
        return false;
    }
    if (!registered.wait(startBoundMs)) {
        qWarning("vx-virtual-pen does not own org.bluez: %s", qPrintable(penOutput()));
        return false;
    }
    return true;
}

bool PenBus::stopPen()
{
    // A pen that has already ended is judged by how it ended, without any new signal being sent.
    if (m_pen.state() == QProcess::NotRunning)
        return m_pen.exitStatus() == QProcess::NormalExit && m_pen.exitCode() == 0;
    m_pen.terminate();
    // A pen that needs to be killed counts as a failure whatever its exit code.
    if (!m_pen.waitForFinished(startBoundMs)) {
        m_pen.kill();
        m_pen.waitForFinished(startBoundMs);
        return false;
    }
    // Reads what is left in the pipe after exit, so penOutput still has the final lines.
    m_penOutput += m_pen.readAll();
    return m_pen.exitStatus() == QProcess::NormalExit && m_pen.exitCode() == 0;
}

QString PenBus::penOutput()
{
    // Pending bytes are added before converting, so the text covers everything read so far.
    m_penOutput += m_pen.readAll();
    return QString::fromUtf8(m_penOutput);
}

QDBusConnection PenBus::newClient(const QString &name)
{
    // The name is kept for the destructor. If Qt already has a connection with this name,
    // connectToBus returns that one, and the name is listed once more; dropClient's removeAll
    // clears every copy.
    m_clientNames.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

void PenBus::dropClient(const QString &name)
{
    m_clientNames.removeAll(name);
    QDBusConnection::disconnectFromBus(name);
}

QDBusMessage PenBus::call(const QString &path, const QString &interface, const QString &member,
                          const QVariantList &arguments, int timeoutMs) const
{
    // Goes through the first client, the one whose signals the recorder sees.
    return callOn(m_client, path, interface, member, arguments, timeoutMs);
}

QDBusMessage PenBus::callOn(const QDBusConnection &connection, const QString &path, const QString &interface,
                            const QString &member, const QVariantList &arguments, int timeoutMs) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(bluez, path, interface, member);
    message.setArguments(arguments);
    // QDBus::Block waits for the reply or the timeout. A failure comes back as an ErrorMessage,
    // not as an exception, so callers check type().
    return QDBusConnection(connection).call(message, QDBus::Block, timeoutMs);
}

QDBusMessage PenBus::property(const QString &path, const QString &interface, const QString &name) const
{
    // Properties.Get takes the interface and property name; the value comes back as the reply's
    // first argument.
    return call(path, propertiesInterface, QStringLiteral("Get"), {interface, name});
}

ObjectMap PenBus::managedObjects() const
{
    // An error reply and a bus with no objects both give an empty map.
    const QDBusMessage reply = call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                    QStringLiteral("GetManagedObjects"));
    ObjectMap objects;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return objects;
    // The reply's nested dictionary comes back as a raw QDBusArgument, so it is walked by hand:
    // the outer map goes from object path to interfaces, the inner one from interface name to its
    // property map.
    const QDBusArgument argument = reply.arguments().at(0).value<QDBusArgument>();
    argument.beginMap();
    while (!argument.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        argument.beginMapEntry();
        argument >> path;
        argument.beginMap();
        while (!argument.atEnd()) {
            QString name;
            QVariantMap properties;
            argument.beginMapEntry();
            argument >> name >> properties;
            argument.endMapEntry();
            interfaces.insert(name, properties);
        }
        argument.endMap();
        argument.endMapEntry();
        objects.insert(path.path(), interfaces);
    }
    argument.endMap();
    return objects;
}

// Linear scan; a from at or past the end returns -1 at once.
int PenBus::findSignal(const std::function<bool(const QDBusMessage &)> &match, int from) const
{
    const QVector<QDBusMessage> &all = received();
    for (int i = from; i < all.size(); ++i) {
        if (match(all.at(i)))
            return i;
    }
    return -1;
}

bool PenBus::isPropertyChange(const QDBusMessage &signal, const QString &path, const QString &property,
                              const QVariant &value)
{
    // PropertiesChanged carries the interface, the dictionary of changed values and the list of
    // invalidated names; this reads the dictionary at index 1.
    if (signal.path() != path || signal.member() != QLatin1String("PropertiesChanged"))
        return false;
    const QVariantMap changed = qdbus_cast<QVariantMap>(signal.arguments().at(1).value<QDBusArgument>());
    if (!changed.contains(property))
        return false;
    // An invalid value means any value matches. connectDevice passes true, so only
    // ServicesResolved becoming true counts.
    return !value.isValid() || changed.value(property) == value;
}

bool PenBus::isInvalidation(const QDBusMessage &signal, const QString &path, const QString &property)
{
    // Index 2 is the list of properties that were invalidated without a new value.
    return signal.path() == path && signal.member() == QLatin1String("PropertiesChanged")
           && signal.arguments().at(2).toStringList().contains(property);
}

bool PenBus::isInterfacesAdded(const QDBusMessage &signal, const QString &path)
{
    // The first argument of InterfacesAdded is the path of the object that appeared.
    return signal.member() == QLatin1String("InterfacesAdded")
           && signal.arguments().at(0).value<QDBusObjectPath>().path() == path;
}

bool PenBus::connectDevice(const QString &devicePath)
{
    // Signals from before this call are skipped, so a ServicesResolved left over from an earlier
    // connection cannot end the wait.
    const int from = received().size();
    const QDBusMessage reply = call(devicePath, QStringLiteral("org.bluez.Device1"), QStringLiteral("Connect"));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        qWarning("Connect fails: %s", qPrintable(reply.errorMessage()));
        return false;
    }
    // The condition scans again from the same index on each poll of waitUntil.
    const auto resolved = [&] {
        return findSignal([&](const QDBusMessage &s) {
                   return isPropertyChange(s, devicePath, QStringLiteral("ServicesResolved"), true);
               }, from) >= 0;
    };
    return waitUntil(resolved);
}

bool PenBus::enterBootloader()
{
    // Discovery is started before the restart, because the device that appears after it is only
    // waited for as an InterfacesAdded signal.
    const QDBusMessage started = call(adapterPath(), QStringLiteral("org.bluez.Adapter1"), QStringLiteral("StartDiscovery"));
    if (started.type() != QDBusMessage::ReplyMessage)
        return false;
    // A command-type write to a characteristic of the connected application device.
    const QDBusMessage restart = call(applicationPath() + QStringLiteral("/service0011/char0012"),
                                      QStringLiteral("org.bluez.GattCharacteristic1"), QStringLiteral("WriteValue"),
                                      {QByteArray(1, '\0'), options({{QStringLiteral("type"), QStringLiteral("command")}})});
    if (restart.type() != QDBusMessage::ReplyMessage)
        return false;
    // This search starts at index 0, so an InterfacesAdded for the bootloader path recorded at any
    // time since recording began satisfies it. connectDevice then waits for that device's
    // services.
    const auto found = [&] {
        return findSignal([](const QDBusMessage &s) { return isInterfacesAdded(s, bootloaderPath()); }) >= 0;
    };
    return waitUntil(found) && connectDevice(bootloaderPath());
}

// The condition is checked before the deadline, so a condition that already holds returns true
// even with a bound of 0.
bool PenBus::waitUntil(const std::function<bool()> &condition, int boundMs)
{
    // Events of the bus arrive through the event loop, so it runs while waiting.
    QDeadlineTimer deadline(boundMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Each round handles events for up to 10 ms, delivers posted events, and then qWait runs
        // the loop for 5 ms more.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        QTest::qWait(5);
    }
    return true;
}

QVariant PenBus::options(const QVariantMap &map)
{
    // Wrapping the map in a QVariant makes it go out as a string-to-variant dictionary argument,
    // the form the options of WriteValue take.
    return QVariant::fromValue(map);
}
