#pragma once

#include "virtualpen/dbus/exportedobject.h"
#include "virtualpen/dbus/gatttable.h"

#include <QDBusMessage>
#include <QList>
#include <QMap>

#include <optional>

namespace virtualpen {

class GattLink;
class AcquiredWrite;

// org.bluez.GattCharacteristic1 as bluetoothd's GATT client serves it: one read and one
// write request at a time, notification sessions per D-Bus client that outlive the link,
// and one PropertiesChanged of Value per notification.
class GattCharacteristicObject : public ExportedObject
{
    Q_OBJECT

public:
    GattCharacteristicObject(ObjectTree &tree, GattLink &link, const QString &servicePath,
                             const GattCharacteristicEntry &entry, QObject *parent = nullptr);
    ~GattCharacteristicObject() override;

    const GattCharacteristicEntry &entry() const { return m_entry; }
    bool isNotifying() const { return m_notifying; }
    // Whether a client's session is registered on the present link.
    bool hasRegisteredSession() const;

    void linkUp();
    void linkDown();
    void notification(const QByteArray &value);

    QStringList interfaces() const override;
    QVariantMap properties(const QString &interface) const override;
    QString introspection() const override;
    bool handleCall(const QDBusMessage &call) override;
    void clientLeft(const QString &uniqueName) override;

private:
    struct PendingRead
    {
        quint16 offset = 0;
        QList<QDBusMessage> calls;
    };

    void readValue(const QDBusMessage &call);
    void writeValue(const QDBusMessage &call);
    void startNotify(const QDBusMessage &call);
    void stopNotify(const QDBusMessage &call);
    void acquireWrite(const QDBusMessage &call);
    void releaseWrite();
    void finishRead(quint64 link, const ReadResult &result);
    void finishWrite(quint64 link, AttStatus status);
    void finishRegistration(quint64 link, AttStatus status);
    void endSession(const QString &client);
    void setValue(const QByteArray &value);
    void updateNotifying();
    QStringList flags() const;

    GattLink &m_link;
    const GattCharacteristicEntry m_entry;
    const QString m_servicePath;
    QByteArray m_value;
    bool m_notifying = false;
    QMap<QString, bool> m_sessions;      // client -> registered on the present link
    QList<QDBusMessage> m_pendingStarts; // StartNotify calls waiting for the descriptor write
    bool m_registering = false;
    std::optional<PendingRead> m_read;
    std::optional<QDBusMessage> m_write;
    AcquiredWrite *m_acquiredWrite = nullptr; // the socket AcquireWrite handed out
};

} // namespace virtualpen
