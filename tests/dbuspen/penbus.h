#pragma once

#include "signalrecorder.h"
#include "timescale.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include <functional>
#include <memory>

// A private dbus-daemon with vx-virtual-pen on it, and plain D-Bus clients of it. Everything
// it starts stops with it.
class PenBus : public QObject
{
    Q_OBJECT

public:
    static QString applicationPath() { return QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_10"); }
    static QString bootloaderPath() { return QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_11"); }
    static QString adapterPath() { return QStringLiteral("/org/bluez/hci0"); }

    explicit PenBus(QObject *parent = nullptr);
    ~PenBus() override;

    // Starts the bus and the pen with these options; false (with a warning) when either fails.
    bool start(const QStringList &penArguments = {});
    // Stops the pen with SIGTERM; true when it exits cleanly (status 0, no sanitizer report).
    bool stopPen();
    QString address() const { return m_address; }
    QString penOutput();

    // The first client; further ones stand for other programs on the bus.
    QDBusConnection client() const { return m_client; }
    QDBusConnection newClient(const QString &name);
    void dropClient(const QString &name);

    QDBusMessage call(const QString &path, const QString &interface, const QString &member,
                      const QVariantList &arguments = {}, int timeoutMs = scaledBoundMs(10000)) const;
    QDBusMessage callOn(const QDBusConnection &connection, const QString &path, const QString &interface,
                        const QString &member, const QVariantList &arguments = {},
                        int timeoutMs = scaledBoundMs(10000)) const;
    QDBusMessage property(const QString &path, const QString &interface, const QString &name) const;
    QMap<QString, QMap<QString, QVariantMap>> managedObjects() const;

    // Signals of org.bluez in arrival order.
    const QVector<QDBusMessage> &received() const { return m_recorder->received(); }
    void clearSignals() { m_recorder->clear(); }
    // Index of the first signal at or after from that matches; -1 if none.
    int findSignal(const std::function<bool(const QDBusMessage &)> &match, int from = 0) const;
    static bool isPropertyChange(const QDBusMessage &signal, const QString &path, const QString &property,
                                 const QVariant &value = {});
    static bool isInvalidation(const QDBusMessage &signal, const QString &path, const QString &property);
    static bool isInterfacesAdded(const QDBusMessage &signal, const QString &path);

    // Connects a device and waits until its services are resolved.
    bool connectDevice(const QString &devicePath);
    // From a connected application: restarts the pen into its bootloader and finds it with a
    // discovery session of the first client.
    bool enterBootloader();

    static QVariant options(const QVariantMap &map = {});
    // Runs the event loop until the condition holds; false when the bound passes first.
    static bool waitUntil(const std::function<bool()> &condition, int boundMs = scaledBoundMs(20000));

private:
    QProcess m_daemon;
    QProcess m_pen;
    QString m_address;
    QDBusConnection m_client{QString()};
    QStringList m_clientNames;
    std::unique_ptr<SignalRecorder> m_recorder = std::make_unique<SignalRecorder>();
    QByteArray m_penOutput;
};
