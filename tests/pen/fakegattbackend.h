#pragma once

#include "platform/backend.h"
#include "platform/bluetoothledevice.h"
#include "platform/devicewatcher.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattcharacteristicsresult.h"
#include "platform/gattdeviceservice.h"
#include "platform/gattdeviceservicesresult.h"
#include "platform/gattreadresult.h"

#include <QStringList>
#include <QVector>

#include <memory>

// One device with a GATT layout written as text, for the shapes a real pen never has
// (duplicate characteristics, failed or missing results, odd values). Every request is
// logged in order. Single-threaded: the pen operations run on the caller's thread.
//
// Layout text: "none" (no device at the address), "null" (no services result), "failed"
// (a failed result with an empty list), or services separated by spaces, each
// name{characteristics}, characteristics separated by commas or the word null / failed.
// Names: dis (0x180A), pnp (0x2A50), ctl (pen control), cmd (bootloader command),
// dfu (0xFE59), other (0x2A29).
class FakeGattBackend : public platform::Backend
{
public:
    static constexpr quint64 address = Q_UINT64_C(0xC0FFEE000010);

    class Characteristic : public platform::GattCharacteristic
    {
    public:
        Characteristic(QUuid characteristicUuid, QString characteristicLabel, QStringList &requestLog)
            : id(characteristicUuid), labelText(std::move(characteristicLabel)), log(requestLog)
        {
        }
        QUuid uuid() const override { return id; }
        // "s<i>c<j>": service i of the device, characteristic j of the service.
        QString label() const { return labelText; }
        std::shared_ptr<platform::GattReadResult> readValue() override;
        platform::GattCommunicationStatus writeValue(const QByteArray &value,
                                                     platform::GattWriteOption option) override;
        platform::GattCommunicationStatus writeClientCharacteristicConfigurationDescriptor(
            platform::GattClientCharacteristicConfigurationDescriptorValue value) override;

        // What a read answers: nothing at all, or a status with a value.
        bool readAnswers = true;
        platform::GattCommunicationStatus readStatus = platform::GattCommunicationStatus::Success;
        QByteArray value;
        platform::GattCommunicationStatus writeStatus = platform::GattCommunicationStatus::Success;

    private:
        const QUuid id;
        const QString labelText;
        QStringList &log;
    };

    explicit FakeGattBackend(const QString &layout);

    QString name() const override { return QStringLiteral("fake GATT"); }
    std::shared_ptr<platform::BluetoothLEDevice> deviceFromAddress(quint64 requested) override;
    std::shared_ptr<platform::DeviceWatcher> createWatcher(const QString &selector, const QStringList &properties,
                                                           platform::DeviceInformationKind kind) override;

    // Requests in order: "device <address>", "services", "characteristics s<i>",
    // "read s<i>c<j>", "write s<i>c<j> <hex> with|without response".
    QStringList log;
    // Every characteristic of the layout in walk order.
    QVector<std::shared_ptr<Characteristic>> characteristics;
    // Whether anything but this backend still holds a handle it gave out.
    bool handlesHeldElsewhere() const;

private:
    std::shared_ptr<platform::BluetoothLEDevice> device;
    QVector<std::shared_ptr<platform::GattDeviceService>> services;
};
