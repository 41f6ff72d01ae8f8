#pragma once

#include "virtualpen/dbus/devicetimings.h"
#include "virtualpen/penconfig.h"
#include "virtualpen/pentypes.h"

#include <QDBusConnection>
#include <QMap>
#include <QObject>

#include <memory>
#include <optional>

namespace virtualpen {

class AdapterObject;
class BusTimingRecord;
class DeviceObject;
class ObjectTree;
class PenActivityLog;
class PenEventRelay;
class VirtualPen;

// The virtual pen behind a bus name that answers as bluetoothd 5.66 does: one powered adapter,
// the paired pen known from the start, the bootloader found by discovery, and every GATT
// operation carried to the pen core over its link model.
class VirtualBluetoothd : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        PenConfig pen;
        int temporaryTimeoutSeconds = 30; // bluetoothd's TemporaryTimeout
    };

    VirtualBluetoothd(QDBusConnection connection, Settings settings, PenActivityLog &log,
                      QObject *parent = nullptr);
    ~VirtualBluetoothd() override;

    // Exports the objects, takes the bus name and powers the pen on; false with a reason when
    // the name is taken or the bus refuses.
    bool start(QString *error);
    // Notes every call taken and signal emitted into the record, stamped on the pen's clock.
    // The record must outlive this object.
    void setTimingRecord(BusTimingRecord *record);
    VirtualPen &pen() const { return *m_pen; }

private:
    void endpointAdded(const PenEndpoint &endpoint);
    void endpointUpdated(const PenEndpoint &endpoint);
    void endpointRemoved(const QString &id);
    void notification(quint64 address, const QUuid &characteristic, const QByteArray &value);
    void discoveringChanged(bool discovering);
    void poweredChanged(bool powered);
    void sight(const PenEndpoint &endpoint);
    DeviceObject *addDevice(quint64 address, const QString &name, bool paired,
                            std::optional<qint16> rssi = std::nullopt);
    void removeDevice(DeviceObject *device);
    bool removeDeviceOnRequest(const QString &path, const QDBusMessage &call);
    QStringList advertisedUuids(quint64 address) const;
    QString roleOf(quint64 address) const;

    QDBusConnection m_connection;
    Settings m_settings;
    PenActivityLog &m_log;
    DeviceTimings m_timings;
    std::shared_ptr<VirtualPen> m_pen;
    ObjectTree *m_tree = nullptr;
    AdapterObject *m_adapter = nullptr;
    std::unique_ptr<PenEventRelay> m_relay;
    QMap<quint64, DeviceObject *> m_devices;
    QMap<QString, PenEndpoint> m_endpoints; // advertising now, by id
};

} // namespace virtualpen
