#pragma once

#include "virtualpen/dbus/discoveryfilter.h"
#include "virtualpen/dbus/exportedobject.h"

#include <QMap>

#include <functional>

namespace virtualpen {

// org.bluez.Adapter1 of the one controller. Discovery is a session per D-Bus client: the
// adapter discovers while any client's session runs, and a client's session ends with
// StopDiscovery or when the client leaves the bus.
class AdapterObject : public ExportedObject
{
    Q_OBJECT

public:
    static QString defaultPath() { return QStringLiteral("/org/bluez/hci0"); }

    explicit AdapterObject(ObjectTree &tree, QObject *parent = nullptr);

    bool isPowered() const { return m_powered; }
    bool isDiscovering() const { return m_discovering; }
    // Whether any running session would report this advertisement.
    bool reports(const Advertisement &advertisement) const;

    // RemoveDevice: answers the call itself; false when no device has that path.
    std::function<bool(const QString &path, const QDBusMessage &call)> removeDevice;

    QStringList interfaces() const override;
    QVariantMap properties(const QString &interface) const override;
    QString introspection() const override;
    bool handleCall(const QDBusMessage &call) override;
    void setProperty(const QDBusMessage &call, const QString &interface, const QString &name,
                     const QVariant &value) override;
    void clientLeft(const QString &uniqueName) override;

signals:
    void discoveringChanged(bool discovering);
    // A running discovery reports more or other devices than before.
    void reportingChanged();
    void poweredChanged(bool powered);

private:
    struct Session
    {
        bool discovering = false;
        std::optional<DiscoveryFilter> filter;
    };

    void startDiscovery(const QDBusMessage &call);
    void stopDiscovery(const QDBusMessage &call);
    void setDiscoveryFilter(const QDBusMessage &call);
    void updateDiscovering();
    void setPowered(bool powered);

    QMap<QString, Session> m_sessions; // by client's unique name
    bool m_powered = true;
    bool m_discovering = false;
    bool m_pairable = true;
    bool m_discoverable = false;
    quint32 m_discoverableTimeout = 180;
    quint32 m_pairableTimeout = 0;
    QString m_alias;
};

} // namespace virtualpen
