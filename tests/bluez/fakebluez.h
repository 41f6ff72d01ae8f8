#pragma once

#include <QDBusConnection>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThread>
#include <QVariantMap>
#include <QVector>

#include <memory>

class QDBusMessage;

// A small stand-in for bluetoothd on a private bus, on its own thread and connection: an
// object tree with properties, the methods the backend calls (answered the way BlueZ 5.66
// answers them), failures chosen by the test, and the signals bluetoothd sends.
class FakeBluez
{
public:
    using Interfaces = QMap<QString, QVariantMap>;
    struct Call
    {
        QString path;
        QString member;
        QVariantList arguments;
    };

    explicit FakeBluez(QString busAddress);
    ~FakeBluez();
    FakeBluez(const FakeBluez &) = delete;
    FakeBluez &operator=(const FakeBluez &) = delete;

    // Owns org.bluez on the bus. False when it could not.
    bool start();
    // Closes its connection, as an exiting bluetoothd does: the name goes, calls in flight
    // are answered NoReply by the bus.
    void leave();

    // `announce`: sends InterfacesAdded, as for a device that discovery just found.
    void addObject(const QString &path, const Interfaces &interfaces, bool announce = false);
    void removeObject(const QString &path);
    // Changes one property and sends PropertiesChanged for it.
    void setProperty(const QString &path, const QString &interface, const QString &name, const QVariant &value);
    QVariant property(const QString &path, const QString &interface, const QString &name) const;
    // A notification: the characteristic's Value changes.
    void notify(const QString &characteristicPath, const QByteArray &value);
    void send(const QDBusMessage &message);

    // Every later call of `member` answers this error (empty name: normal answers again).
    void failMethod(const QString &member, const QString &errorName);
    // Every later call of `member` stays unanswered.
    void silenceMethod(const QString &member);
    // Every later call of `member` is answered with these arguments.
    void answerWith(const QString &member, const QVariantList &arguments);
    // Connect sets ServicesResolved this long after answering; negative: never.
    void setResolveDelay(int milliseconds);
    // The link drops this long after Connect has answered (negative: it stays).
    void setLinkLossAfterConnect(int milliseconds);
    // Disconnect takes this long (BlueZ: about 2 s) before the link drops and it answers.
    void setDisconnectDelay(int milliseconds);

    QVector<Call> calls() const;
    int callCount(const QString &member) const;

private:
    class Handler;
    friend class Handler;
    bool handle(const QDBusMessage &message, const QDBusConnection &connection);
    bool handleStandard(const QDBusMessage &message, const QDBusConnection &connection);
    void setPropertyLocked(const QString &path, const QString &interface, const QString &name, const QVariant &value);
    QDBusMessage managedObjectsReply(const QDBusMessage &message) const;

    const QString address;
    const QString connectionName;
    QThread thread;
    Handler *handler = nullptr;
    QDBusConnection connection;

    mutable QMutex mutex;
    QMap<QString, Interfaces> objects;
    QMap<QString, QString> failures;
    QSet<QString> silenced;
    QMap<QString, QVariantList> answers;
    int resolveDelayMs = 20;
    int disconnectDelayMs = 0;
    int linkLossDelayMs = -1;
    QVector<Call> received;
};
