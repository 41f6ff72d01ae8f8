/*
 * Declares the exported object for one GATT service, fixed at construction by device path, handle
 * and UUID; it has properties and introspection but answers no method.
 */
#pragma once

#include "virtualpen/dbus/exportedobject.h"

#include <QUuid>

namespace virtualpen {

// org.bluez.GattService1 of one primary service; it has no methods.
class GattServiceObject : public ExportedObject
{
    Q_OBJECT

public:
    GattServiceObject(ObjectTree &tree, const QString &devicePath, quint16 handle, QUuid uuid,
                      QObject *parent = nullptr);

    QStringList interfaces() const override;
    QVariantMap properties(const QString &interface) const override;
    QString introspection() const override;
    bool handleCall(const QDBusMessage &call) override;

private:
    const QString m_devicePath;
    const QUuid m_uuid;
};

} // namespace virtualpen
