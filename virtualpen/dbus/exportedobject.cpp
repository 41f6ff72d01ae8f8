/*
 * Base for the bus objects: it holds each object's path and the shared ObjectTree, sends messages
 * through the tree, and turns a list of changed property names into one PropertiesChanged
 * emission.
 */
#include "virtualpen/dbus/exportedobject.h"

#include "virtualpen/dbus/bluezerrors.h"
#include "virtualpen/dbus/objecttree.h"

namespace virtualpen {

ExportedObject::ExportedObject(ObjectTree &tree, QString path, QObject *parent)
    : QObject(parent), m_tree(tree), m_path(std::move(path))
{
}

ExportedObject::~ExportedObject() = default;

// Default write handler: every property is read-only, and the error names it.
void ExportedObject::setProperty(const QDBusMessage &call, const QString &, const QString &name,
                                 const QVariant &)
{
    send(BluezErrors::propertyReadOnly(call, name));
}

// Does nothing by default.
void ExportedObject::clientLeft(const QString &) {}

void ExportedObject::send(const QDBusMessage &message) const
{
    m_tree.send(message);
}

// Values are read fresh from properties(). A changed name that is no longer present, such as RSSI
// after it is cleared, is added once to the invalidated list instead.
void ExportedObject::propertiesChanged(const QString &interface, const QStringList &changed,
                                       const QStringList &invalidated) const
{
    const QVariantMap all = properties(interface);
    QVariantMap values;
    QStringList gone = invalidated;
    for (const QString &name : changed) {
        if (all.contains(name))
            values.insert(name, all.value(name));
        else if (!gone.contains(name))
            gone.append(name); // a property that no longer exists is invalidated
    }
    m_tree.emitPropertiesChanged(m_path, interface, values, gone);
}

} // namespace virtualpen
