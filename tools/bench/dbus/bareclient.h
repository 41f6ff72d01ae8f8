#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QEventLoop;

// The transfer as the BlueZ backend puts it on the bus, written with plain QDBusMessages and
// nothing else: the same calls in the same order (the device's state, Connect, the wait for
// its services, the object lists, StartNotify, one WriteValue per request or packet, and a
// Disconnect it does not wait for), each answer taken from its PropertiesChanged signal. It
// checks nothing it does not need to go on.
class BareClient : public QObject
{
    Q_OBJECT

public:
    explicit BareClient(const QString &busAddress);
    ~BareClient() override;

    // Its unique name on the bus, as the pen sees its calls come from.
    QString uniqueName() const { return bus.baseService(); }
    // Empty when the whole package went through, else what went wrong.
    QString update(const QString &devicePath, const QByteArray &initPacket, const QByteArray &image);

private slots:
    void propertiesChanged(const QDBusMessage &signal);

private:
    QDBusMessage call(const QString &path, const QString &interface, const QString &member,
                      const QVariantList &arguments = {});
    bool connectDevice(const QString &devicePath);
    bool findCharacteristics(const QString &devicePath);
    std::optional<QByteArray> request(const QByteArray &bytes);
    bool sendPackets(const QByteArray &bytes, int from, int to);
    bool sendObject(quint8 type, const QByteArray &bytes, int from, int to);
    bool waitFor(const std::function<bool()> &condition);

    QDBusConnection bus;
    QString controlPoint, packet, watchedDevice;
    int notifications = 0;
    QByteArray lastNotification;
    bool servicesResolved = false;
    QEventLoop *waiting = nullptr;
};
