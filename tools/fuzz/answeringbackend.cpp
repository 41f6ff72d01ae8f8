#include "answeringbackend.h"

#include "dfu/dfuuuids.h"

#include "platform/bluetoothledevice.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattcharacteristicsresult.h"
#include "platform/gattdeviceservice.h"
#include "platform/gattdeviceservicesresult.h"
#include "platform/gattreadresult.h"

#include <QUuid>

namespace {

using Handlers = AnsweringBackend::Handlers;
using platform::GattCommunicationStatus;

class AnsweringCharacteristic : public platform::GattCharacteristic
{
public:
    AnsweringCharacteristic(QUuid characteristicUuid, std::shared_ptr<Handlers> backendHandlers)
        : id(characteristicUuid), handlers(std::move(backendHandlers))
    {
    }

    QUuid uuid() const override { return id; }
    std::shared_ptr<platform::GattReadResult> readValue() override
    {
        return std::make_shared<platform::GattReadResult>();
    }
    GattCommunicationStatus writeValue(const QByteArray &value, platform::GattWriteOption) override
    {
        if (platform::uuidText(id) == dfu::uuids::packet()) {
            if (handlers->packet)
                handlers->packet(value);
            return GattCommunicationStatus::Success;
        }
        const std::optional<QList<QByteArray>> notifications = handlers->answer(value);
        if (!notifications)
            return GattCommunicationStatus::Unreachable;
        for (const QByteArray &notification : *notifications)
            reportValueChanged(notification);
        return GattCommunicationStatus::Success;
    }
    GattCommunicationStatus writeClientCharacteristicConfigurationDescriptor(
        platform::GattClientCharacteristicConfigurationDescriptorValue) override
    {
        return GattCommunicationStatus::Success;
    }

private:
    QUuid id;
    std::shared_ptr<Handlers> handlers;
};

class AnsweringService : public platform::GattDeviceService
{
public:
    explicit AnsweringService(std::shared_ptr<Handlers> handlers)
        : controlPoint(std::make_shared<AnsweringCharacteristic>(QUuid(dfu::uuids::controlPoint()), handlers)),
          packet(std::make_shared<AnsweringCharacteristic>(QUuid(dfu::uuids::packet()), handlers))
    {
    }

    QUuid uuid() const override { return QUuid(dfu::uuids::service()); }
    std::shared_ptr<platform::GattCharacteristicsResult> getCharacteristics() override
    {
        auto result = std::make_shared<platform::GattCharacteristicsResult>();
        result->status = GattCommunicationStatus::Success;
        result->characteristics = {controlPoint, packet};
        return result;
    }

private:
    std::shared_ptr<platform::GattCharacteristic> controlPoint;
    std::shared_ptr<platform::GattCharacteristic> packet;
};

class AnsweringDevice : public platform::BluetoothLEDevice
{
public:
    AnsweringDevice(quint64 deviceAddress, std::shared_ptr<Handlers> handlers)
        : address(deviceAddress), service(std::make_shared<AnsweringService>(std::move(handlers)))
    {
    }

    quint64 bluetoothAddress() const override { return address; }
    QString name() const override { return QStringLiteral("CalvoraOTA"); }
    std::shared_ptr<platform::GattDeviceServicesResult> getGattServices() override
    {
        auto result = std::make_shared<platform::GattDeviceServicesResult>();
        result->status = GattCommunicationStatus::Success;
        result->services = {service};
        return result;
    }

private:
    quint64 address;
    std::shared_ptr<platform::GattDeviceService> service;
};

} // namespace

AnsweringBackend::AnsweringBackend() : handlers(std::make_shared<Handlers>())
{
}

void AnsweringBackend::setHandlers(Handlers newHandlers)
{
    *handlers = std::move(newHandlers);
}

QString AnsweringBackend::name() const
{
    return QStringLiteral("answering");
}

std::shared_ptr<platform::BluetoothLEDevice> AnsweringBackend::deviceFromAddress(quint64 address)
{
    return std::make_shared<AnsweringDevice>(address, handlers);
}

std::shared_ptr<platform::DeviceWatcher> AnsweringBackend::createWatcher(const QString &, const QStringList &,
                                                                         platform::DeviceInformationKind)
{
    return nullptr;
}
