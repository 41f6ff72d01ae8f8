#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QMap>

class QDBusServiceWatcher;

namespace virtualpen {

class BusTimingRecord;
class ExportedObject;

// The whole object tree under "/", served as one virtual object so that the face decides
// every answer itself: ObjectManager on "/", Properties and Introspectable on every object,
// and the objects' own methods. Calls that nothing handles get libdbus's UnknownMethod, as
// they do from bluetoothd.
class ObjectTree : public QDBusVirtualObject
{
    Q_OBJECT

public:
    explicit ObjectTree(QDBusConnection connection, QObject *parent = nullptr);
    ~ObjectTree() override;

    bool registerOnBus();
    // Every call taken and signal emitted from now on goes into the record too (null: none).
    void setTimingRecord(BusTimingRecord *record) { m_record = record; }
    QDBusConnection connection() const { return m_connection; }

    // Adding emits InterfacesAdded, removing InterfacesRemoved. Objects are owned elsewhere.
    void add(ExportedObject *object);
    void remove(ExportedObject *object);
    bool contains(const QString &path) const { return m_objects.contains(path); }

    void send(const QDBusMessage &message) const;
    void emitPropertiesChanged(const QString &path, const QString &interface,
                               const QVariantMap &changed, const QStringList &invalidated) const;

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    void dispatch(const QDBusMessage &message);
    void watchSender(const QDBusMessage &message);
    void answerObjectManager(const QDBusMessage &message) const;
    void answerProperties(const QDBusMessage &message, ExportedObject *object) const;
    QMap<QString, QVariantMap> allInterfaces(ExportedObject *object) const;

    QDBusConnection m_connection;
    QMap<QString, ExportedObject *> m_objects; // by path, so listings come in path order
    QDBusServiceWatcher *m_clients = nullptr;
    BusTimingRecord *m_record = nullptr; // outlives the tree
};

} // namespace virtualpen
