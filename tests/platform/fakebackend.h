/*
 * Supplies test doubles for the platform layer: a characteristic and a watcher whose hooks only
 * record calls or return fixed results, and which make the protected report methods public so a
 * test can inject events itself, from any thread. FakeBackend hands out a new FakeWatcher on each
 * createWatcher call, counts device requests, and runs onDestroyed from its destructor, which lets
 * a test learn when the layer has let go of its backend.
 */
#pragma once

#include "platform/backend.h"
#include "platform/bluetoothledevice.h"
#include "platform/devicewatcher.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattreadresult.h"

#include <atomic>
#include <functional>

// The smallest backend that lets a test drive the platform layer's own machinery: reports are
// raised by the test, from whatever thread it likes.
class FakeCharacteristic : public platform::GattCharacteristic
{
public:
    QUuid uuid() const override { return QUuid(QStringLiteral("{8ec90001-f315-4f60-9fb8-838830daea50}")); }
    // Always null, so a caller never gets a read result from this characteristic.
    std::shared_ptr<platform::GattReadResult> readValue() override { return nullptr; }
    platform::GattCommunicationStatus writeValue(const QByteArray &, platform::GattWriteOption) override
    {
        return platform::GattCommunicationStatus::Success;
    }
    platform::GattCommunicationStatus writeClientCharacteristicConfigurationDescriptor(
        platform::GattClientCharacteristicConfigurationDescriptorValue) override
    {
        return platform::GattCommunicationStatus::Success;
    }
    using GattCharacteristic::reportValueChanged;
};

class FakeWatcher : public platform::DeviceWatcher
{
public:
    explicit FakeWatcher(QStringList properties) : DeviceWatcher(std::move(properties)) {}
    bool refuseStart = false;
    // Counts onStop calls, so a test can check that stop reached the backend exactly once, or not
    // at all after an abort.
    std::atomic<int> stopCalls{0};
    using DeviceWatcher::reportAborted;
    using DeviceWatcher::reportAdded;
    using DeviceWatcher::reportEnumerationCompleted;
    using DeviceWatcher::reportRemoved;
    using DeviceWatcher::reportUpdated;

protected:
    // Setting refuseStart before start makes the start hook report failure.
    bool onStart() override { return !refuseStart; }
    void onStop() override { ++stopCalls; }
};

class FakeBackend : public platform::Backend
{
public:
    ~FakeBackend() override
    {
        if (onDestroyed)
            onDestroyed();
    }
    std::function<void()> onDestroyed; // lets a test see where a teardown has got to
    // Counts deviceFromAddress calls, so a test can tell whether an address got past the layer's
    // own checks.
    std::atomic<int> deviceRequests{0};
    QString name() const override { return QStringLiteral("fake"); }
    std::shared_ptr<platform::BluetoothLEDevice> deviceFromAddress(quint64) override
    {
        ++deviceRequests;
        return nullptr;
    }
    std::shared_ptr<platform::DeviceWatcher> createWatcher(const QString &, const QStringList &properties,
                                                           platform::DeviceInformationKind) override
    {
        return std::make_shared<FakeWatcher>(properties);
    }
};
