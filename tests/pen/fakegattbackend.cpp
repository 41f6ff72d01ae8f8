#include "fakegattbackend.h"

#include <QRegularExpression>

namespace {

QUuid fromShort(quint16 value)
{
    return QUuid(value, 0x0000, 0x1000, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb);
}

QUuid uuidNamed(const QString &name)
{
    if (name == QLatin1String("dis"))
        return fromShort(0x180A);
    if (name == QLatin1String("pnp"))
        return fromShort(0x2A50);
    if (name == QLatin1String("ctl"))
        return QUuid(QStringLiteral("{00001523-2012-efde-1523-785feabcd123}"));
    if (name == QLatin1String("cmd"))
        return QUuid(QStringLiteral("{00001524-2012-efde-1523-785feabcd123}"));
    if (name == QLatin1String("dfu"))
        return fromShort(0xFE59);
    return fromShort(0x2A29);
}

class Service : public platform::GattDeviceService
{
public:
    Service(QUuid serviceUuid, QString serviceLabel, std::shared_ptr<platform::GattCharacteristicsResult> answer,
            QStringList &requestLog)
        : id(serviceUuid), label(std::move(serviceLabel)), result(std::move(answer)), log(requestLog)
    {
    }
    QUuid uuid() const override { return id; }
    std::shared_ptr<platform::GattCharacteristicsResult> getCharacteristics() override
    {
        log << QStringLiteral("characteristics ") + label;
        return result;
    }

private:
    const QUuid id;
    const QString label;
    const std::shared_ptr<platform::GattCharacteristicsResult> result;
    QStringList &log;
};

class Device : public platform::BluetoothLEDevice
{
public:
    Device(std::shared_ptr<platform::GattDeviceServicesResult> answer, QStringList &requestLog)
        : result(std::move(answer)), log(requestLog)
    {
    }
    quint64 bluetoothAddress() const override { return FakeGattBackend::address; }
    QString name() const override { return QStringLiteral("VX Zaro Pen"); }
    std::shared_ptr<platform::GattDeviceServicesResult> getGattServices() override
    {
        log << QStringLiteral("services");
        return result;
    }

private:
    const std::shared_ptr<platform::GattDeviceServicesResult> result;
    QStringList &log;
};

// Started and silent: the window needs a watcher, these tests need none of its reports.
class QuietWatcher : public platform::DeviceWatcher
{
public:
    explicit QuietWatcher(QStringList properties) : DeviceWatcher(std::move(properties)) {}

protected:
    bool onStart() override { return true; }
    void onStop() override {}
};

// The result a list text describes: null, failed (empty) or a successful list.
template<typename Result>
std::shared_ptr<Result> resultFor(const QString &text)
{
    if (text == QLatin1String("null"))
        return nullptr;
    auto result = std::make_shared<Result>();
    result->status = text == QLatin1String("failed") ? platform::GattCommunicationStatus::Unreachable
                                                     : platform::GattCommunicationStatus::Success;
    return result;
}

} // namespace

std::shared_ptr<platform::GattReadResult> FakeGattBackend::Characteristic::readValue()
{
    log << QStringLiteral("read ") + labelText;
    if (!readAnswers)
        return nullptr;
    auto result = std::make_shared<platform::GattReadResult>();
    result->status = readStatus;
    if (readStatus == platform::GattCommunicationStatus::Success)
        result->value = value;
    return result;
}

platform::GattCommunicationStatus FakeGattBackend::Characteristic::writeValue(const QByteArray &written,
                                                                              platform::GattWriteOption option)
{
    log << QStringLiteral("write %1 %2 %3")
               .arg(labelText, QString::fromLatin1(written.toHex()),
                    option == platform::GattWriteOption::WriteWithoutResponse ? QStringLiteral("without response")
                                                                               : QStringLiteral("with response"));
    return writeStatus;
}

platform::GattCommunicationStatus FakeGattBackend::Characteristic::writeClientCharacteristicConfigurationDescriptor(
    platform::GattClientCharacteristicConfigurationDescriptorValue)
{
    log << QStringLiteral("cccd ") + labelText;
    return platform::GattCommunicationStatus::Success;
}

FakeGattBackend::FakeGattBackend(const QString &layout)
{
    if (layout == QLatin1String("none"))
        return;
    const std::shared_ptr<platform::GattDeviceServicesResult> servicesResult =
        resultFor<platform::GattDeviceServicesResult>(layout);
    if (servicesResult && servicesResult->status == platform::GattCommunicationStatus::Success) {
        const QRegularExpression serviceText(QStringLiteral("(\\w+)\\{([^}]*)\\}"));
        auto match = serviceText.globalMatch(layout);
        for (int s = 0; match.hasNext(); ++s) {
            const QRegularExpressionMatch found = match.next();
            const QString serviceLabel = QStringLiteral("s%1").arg(s);
            const QString list = found.captured(2);
            const auto characteristicsResult = resultFor<platform::GattCharacteristicsResult>(list);
            if (characteristicsResult && characteristicsResult->status == platform::GattCommunicationStatus::Success) {
                const QStringList names = list.split(QLatin1Char(','), Qt::SkipEmptyParts);
                for (int c = 0; c < names.size(); ++c) {
                    auto characteristic = std::make_shared<Characteristic>(
                        uuidNamed(names.at(c)), serviceLabel + QStringLiteral("c%1").arg(c), log);
                    characteristics << characteristic;
                    characteristicsResult->characteristics << characteristic;
                }
            }
            auto service = std::make_shared<Service>(uuidNamed(found.captured(1)), serviceLabel,
                                                     characteristicsResult, log);
            services << service;
            servicesResult->services << service;
        }
    }
    device = std::make_shared<Device>(servicesResult, log);
}

std::shared_ptr<platform::BluetoothLEDevice> FakeGattBackend::deviceFromAddress(quint64 requested)
{
    log << QStringLiteral("device %1").arg(requested, 0, 16);
    return requested == address ? device : nullptr;
}

std::shared_ptr<platform::DeviceWatcher> FakeGattBackend::createWatcher(const QString &, const QStringList &properties,
                                                                        platform::DeviceInformationKind)
{
    return std::make_shared<QuietWatcher>(properties);
}

bool FakeGattBackend::handlesHeldElsewhere() const
{
    const auto shared = [](const auto &handle) { return handle.use_count() > 1; };
    // Each service and characteristic is also held by the result list that names it.
    const auto sharedBeyondItsList = [](const auto &handle) { return handle.use_count() > 2; };
    return (device && shared(device)) || std::any_of(services.cbegin(), services.cend(), sharedBeyondItsList)
        || std::any_of(characteristics.cbegin(), characteristics.cend(), sharedBeyondItsList);
}
