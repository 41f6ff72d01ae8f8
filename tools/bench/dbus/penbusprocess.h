#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

// A private dbus-daemon with vx-virtual-pen on it (no link delays), and a connection of its own
// that brings the pen into its bootloader before each transfer, as the window's preparation does.
class PenBusProcess
{
public:
    static QString bootloaderPath() { return QStringLiteral("/org/bluez/hci0/dev_C0_FF_EE_00_00_11"); }

    ~PenBusProcess();

    // The pen runs with no link delays and these further options.
    bool start(const QString &penProgram, const QStringList &penArguments = {});
    // Ends the pen with SIGTERM and waits for it; true when it stopped cleanly (status 0).
    bool stopPen();
    QString address() const { return busAddress; }
    qint64 penPid() const { return pen.processId(); }

    // Connects the application, restarts it into its bootloader and waits until a discovery
    // finds the bootloader's device.
    bool enterBootloader();
    // The object path of a device's characteristic with this UUID; empty when it has none.
    QString characteristicPath(const QString &devicePath, const QString &uuid);

private:
    bool resolve(const QString &devicePath);
    QDBusMessage call(const QString &path, const QString &interface, const QString &member,
                      const QVariantList &arguments = {});

    QProcess daemon;
    QProcess pen;
    QString busAddress;
    QDBusConnection preparer{QString()};
};
