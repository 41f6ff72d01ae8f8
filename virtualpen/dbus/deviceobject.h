#pragma once

#include "virtualpen/dbus/devicetimings.h"
#include "virtualpen/dbus/exportedobject.h"
#include "virtualpen/dbus/gattlink.h"
#include "virtualpen/pentypes.h"

#include <QDBusMessage>
#include <QList>
#include <QTimer>

#include <memory>
#include <optional>

namespace virtualpen {

class AdapterObject;
class AttBearer;
class GattCharacteristicObject;
class VirtualPen;

// org.bluez.Device1 of one address of the pen, with the link to it and its GATT objects.
// Connect replies once linked, before the services resolve; Disconnect replies once the link
// is down, after bluetoothd's disconnect timer; GATT objects stay after a disconnect, so they
// exist without ServicesResolved.
class DeviceObject : public ExportedObject, public GattLink
{
    Q_OBJECT

public:
    struct Identity
    {
        quint64 address = 0;
        QString name;
        bool paired = false;
        bool temporary = true;
        QStringList advertisedUuids;
        std::optional<qint16> rssi; // heard with this signal strength when it was found
    };

    DeviceObject(ObjectTree &tree, AdapterObject &adapter, std::shared_ptr<VirtualPen> pen,
                 PenActivityLog &log, const Identity &identity, const DeviceTimings &timings,
                 QObject *parent = nullptr);
    ~DeviceObject() override;

    static QString pathFor(quint64 address);
    static QString addressText(quint64 address);

    quint64 address() const { return m_identity.address; }
    bool isConnected() const { return m_linked; }

    // The pen advertises (or answers) at this address, or has stopped: its link drops then.
    void setAdvertising(bool advertising, const QString &why = {});
    // Seen by a running discovery; an unseen temporary device is forgotten after a while.
    void setInView(bool inView);
    void sighted(qint16 rssi, const QString &name);
    void clearRssi();
    void notification(const QUuid &characteristic, const QByteArray &value);
    void removeOnRequest(const QDBusMessage &call); // Adapter1.RemoveDevice
    void adapterPoweredOff();
    // Takes every GATT object and the device itself off the bus.
    void unexport();

    QStringList interfaces() const override;
    QVariantMap properties(const QString &interface) const override;
    QString introspection() const override;
    bool handleCall(const QDBusMessage &call) override;
    void setProperty(const QDBusMessage &call, const QString &interface, const QString &name,
                     const QVariant &value) override;

    bool isLinked() const override { return m_linked; }
    bool isDisconnecting() const override { return m_disconnectTimer.isActive(); }
    quint64 linkNumber() const override { return m_linkNumber; }
    quint16 mtu() const override { return m_timings.mtu; }
    AttBearer &bearer() override { return *m_bearer; }
    PenActivityLog &activityLog() override { return m_log; }
    QString deviceName() const override;

signals:
    void removalDue();

private:
    void connectCall(const QDBusMessage &call);
    void disconnectCall(const QDBusMessage &call);
    void establishLink();
    void resolveServices();
    void dropLink(const QString &why);
    void failConnect(const QString &text);
    void exportGatt(const QVector<ServiceInfo> &services);
    void updateTemporaryTimer();
    QString alias() const;

    AdapterObject &m_adapter;
    std::shared_ptr<VirtualPen> m_pen;
    PenActivityLog &m_log;
    Identity m_identity;
    const DeviceTimings m_timings;
    std::unique_ptr<AttBearer> m_bearer;

    bool m_advertising = false;
    bool m_inView = false;
    bool m_linked = false;
    bool m_servicesResolved = false;
    bool m_trusted = false;
    bool m_removalRequested = false;
    quint64 m_linkNumber = 0;
    std::optional<qint16> m_rssi;
    QString m_alias;
    QStringList m_uuids;
    std::optional<QDBusMessage> m_connectCall;
    QList<QDBusMessage> m_disconnectCalls;

    QTimer m_linkTimer;
    QTimer m_resolveTimer;
    QTimer m_disconnectTimer;
    QTimer m_connectTimeout;
    QTimer m_temporaryTimer;

    QList<ExportedObject *> m_gattObjects; // in the order they were exported
    QList<GattCharacteristicObject *> m_characteristics;
};

} // namespace virtualpen
