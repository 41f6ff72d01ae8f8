/*
 * Wraps a platform backend so that each device it finds by address comes back as a
 * RewritingDevice. Its services are RewritingServices, and their control point is a
 * RewritingCharacteristic, with every wrapper sharing the one immutable Changes. A control point
 * notification goes from the inner characteristic into the wrapper's handler, may be rewritten
 * into any number of values, and each value is reported to the client's handlers. Everything
 * Changes does not touch, such as reads, writes, names, addresses and watchers, is forwarded to
 * the inner objects unchanged.
 */
#include "rewritingbackend.h"

#include "dfu/dfuuuids.h"

#include "platform/bluetoothledevice.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattcharacteristicsresult.h"
#include "platform/gattdeviceservice.h"
#include "platform/gattdeviceservicesresult.h"
#include "platform/gattvaluechangedeventargs.h"

#include <QUuid>

namespace {

using Changes = RewritingBackend::Changes;

class RewritingCharacteristic : public platform::GattCharacteristic
{
public:
    RewritingCharacteristic(std::shared_ptr<platform::GattCharacteristic> innerCharacteristic,
                            std::shared_ptr<const Changes> testChanges)
        : inner(std::move(innerCharacteristic)), changes(std::move(testChanges))
    {
    }

    ~RewritingCharacteristic() override
    {
        // A token of 0 means follow() never subscribed, so there is nothing to remove.
        if (token)
            inner->removeValueChanged(token);
    }

    // Separate from construction: the handler holds this object weakly.
    void follow()
    {
        // weak_from_this is only live once a shared_ptr owns the object, which is why
        // getCharacteristics calls follow() right after make_shared.
        const std::weak_ptr<GattCharacteristic> self = weak_from_this();
        token = inner->addValueChanged([self, rewrite = changes->rewrite](GattCharacteristic &,
                                                                          const platform::GattValueChangedEventArgs &args) {
            if (!rewrite) {
                reportValueChanged(self, args.characteristicValue);
                return;
            }
            // Each returned value becomes its own notification, in order; an empty list swallows
            // the device's notification.
            for (const QByteArray &value : rewrite(args.characteristicValue))
                reportValueChanged(self, value);
        });
    }

    QUuid uuid() const override { return inner->uuid(); }
    std::shared_ptr<platform::GattReadResult> readValue() override { return inner->readValue(); }
    platform::GattCommunicationStatus writeValue(const QByteArray &value, platform::GattWriteOption option) override
    {
        return inner->writeValue(value, option);
    }
    platform::GattCommunicationStatus writeClientCharacteristicConfigurationDescriptor(
        platform::GattClientCharacteristicConfigurationDescriptorValue value) override
    {
        // A set status is answered without reaching the device, so the pen never receives the
        // subscription.
        if (changes->descriptorWriteStatus)
            return *changes->descriptorWriteStatus;
        return inner->writeClientCharacteristicConfigurationDescriptor(value);
    }

private:
    std::shared_ptr<platform::GattCharacteristic> inner;
    std::shared_ptr<const Changes> changes;
    platform::EventToken token = 0;
};

class RewritingService : public platform::GattDeviceService
{
public:
    RewritingService(std::shared_ptr<platform::GattDeviceService> innerService, std::shared_ptr<const Changes> testChanges)
        : inner(std::move(innerService)), changes(std::move(testChanges))
    {
    }

    QUuid uuid() const override { return inner->uuid(); }
    std::shared_ptr<platform::GattCharacteristicsResult> getCharacteristics() override
    {
        auto result = inner->getCharacteristics();
        if (!result)
            return result;
        // Copying the whole result keeps its other fields; only the characteristic list is
        // rebuilt.
        auto rewritten = std::make_shared<platform::GattCharacteristicsResult>(*result);
        rewritten->characteristics.clear();
        for (const auto &characteristic : result->characteristics) {
            // Null entries, and all characteristics other than the control point (compared by UUID
            // text), pass through as they are.
            if (!characteristic || platform::uuidText(characteristic->uuid()) != dfu::uuids::controlPoint()) {
                rewritten->characteristics.append(characteristic);
            } else if (!changes->hideControlPoint) {
                auto wrapper = std::make_shared<RewritingCharacteristic>(characteristic, changes);
                wrapper->follow();
                rewritten->characteristics.append(wrapper);
            }
        }
        return rewritten;
    }

private:
    std::shared_ptr<platform::GattDeviceService> inner;
    std::shared_ptr<const Changes> changes;
};

class RewritingDevice : public platform::BluetoothLEDevice
{
public:
    RewritingDevice(std::shared_ptr<platform::BluetoothLEDevice> innerDevice, std::shared_ptr<const Changes> testChanges)
        : inner(std::move(innerDevice)), changes(std::move(testChanges))
    {
    }

    quint64 bluetoothAddress() const override { return inner->bluetoothAddress(); }
    QString name() const override { return inner->name(); }
    std::shared_ptr<platform::GattDeviceServicesResult> getGattServices() override
    {
        auto result = inner->getGattServices();
        if (!result)
            return result;
        auto rewritten = std::make_shared<platform::GattDeviceServicesResult>(*result);
        // Each non-null service is swapped for a wrapper in the copy, while the inner result stays
        // as it was.
        for (auto &service : rewritten->services) {
            if (service)
                service = std::make_shared<RewritingService>(service, changes);
        }
        return rewritten;
    }

private:
    std::shared_ptr<platform::BluetoothLEDevice> inner;
    std::shared_ptr<const Changes> changes;
};

} // namespace

RewritingBackend::RewritingBackend(std::shared_ptr<platform::Backend> innerBackend, Changes testChanges)
    : inner(std::move(innerBackend)), changes(std::make_shared<const Changes>(std::move(testChanges)))
{
}

QString RewritingBackend::name() const
{
    return inner->name() + QStringLiteral(" (rewritten)");
}

std::shared_ptr<platform::BluetoothLEDevice> RewritingBackend::deviceFromAddress(quint64 address)
{
    auto device = inner->deviceFromAddress(address);
    // A device that is not found stays null rather than being wrapped.
    return device ? std::make_shared<RewritingDevice>(device, changes) : nullptr;
}

std::shared_ptr<platform::DeviceWatcher> RewritingBackend::createWatcher(const QString &selector,
                                                                         const QStringList &additionalProperties,
                                                                         platform::DeviceInformationKind kind)
{
    // Discovery is not rewritten.
    return inner->createWatcher(selector, additionalProperties, kind);
}
