#pragma once

#include "virtualpen/dbus/exportedobject.h"

#include <QUuid>

namespace virtualpen {

class GattCharacteristicObject;
class GattLink;

// org.bluez.GattDescriptor1 of a client characteristic configuration descriptor. It can be
// read but never written over D-Bus: StartNotify and StopNotify are the way to switch it.
class GattDescriptorObject : public ExportedObject
{
    Q_OBJECT

public:
    GattDescriptorObject(ObjectTree &tree, GattLink &link, GattCharacteristicObject &characteristic,
                         quint16 handle, QObject *parent = nullptr);

    QStringList interfaces() const override;
    QVariantMap properties(const QString &interface) const override;
    QString introspection() const override;
    bool handleCall(const QDBusMessage &call) override;

private:
    GattLink &m_link;
    GattCharacteristicObject &m_characteristic;
    QByteArray m_value;
};

} // namespace virtualpen
