#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

class QDBusMessage;

namespace virtualpen {

class ObjectTree;

// One object of the tree the pen's face exports, with its bluez interfaces. The tree answers
// the standard interfaces (Properties, Introspectable, ObjectManager) from what this class
// tells; the object answers its own methods.
class ExportedObject : public QObject
{
    Q_OBJECT

public:
    ExportedObject(ObjectTree &tree, QString path, QObject *parent = nullptr);
    ~ExportedObject() override;

    const QString &path() const { return m_path; }
    virtual QStringList interfaces() const = 0;
    // The properties of one interface that exist at this moment, as GetAll shows them.
    virtual QVariantMap properties(const QString &interface) const = 0;
    // <interface> elements of the object's own interfaces.
    virtual QString introspection() const = 0;
    // Answers (now or later) a call to one of the object's interfaces; false when no method of
    // that name and signature exists, which the tree answers as libdbus does.
    virtual bool handleCall(const QDBusMessage &call) = 0;
    // Properties.Set; the default finds every property read-only.
    virtual void setProperty(const QDBusMessage &call, const QString &interface, const QString &name,
                             const QVariant &value);
    // A D-Bus client has left the bus: its sessions end.
    virtual void clientLeft(const QString &uniqueName);

protected:
    ObjectTree &tree() const { return m_tree; }
    void send(const QDBusMessage &message) const;
    // Emits one PropertiesChanged with the current values of the changed properties.
    void propertiesChanged(const QString &interface, const QStringList &changed,
                           const QStringList &invalidated = {}) const;

private:
    ObjectTree &m_tree;
    const QString m_path;
};

} // namespace virtualpen
