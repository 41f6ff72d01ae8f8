#include "platformdfuclient.h"

#include "dfurequests.h"

#include "platform/bluetoothledevice.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattcharacteristicsresult.h"
#include "platform/gattdeviceservice.h"
#include "platform/gattdeviceservicesresult.h"
#include "platform/gattvaluechangedeventargs.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QUuid>

using namespace dfurequests;

namespace {
const QString dfuService = QStringLiteral("{0000fe59-0000-1000-8000-00805f9b34fb}");
const QString controlPointUuid = QStringLiteral("{8ec90001-f315-4f60-9fb8-838830daea50}");
const QString packetUuid = QStringLiteral("{8ec90002-f315-4f60-9fb8-838830daea50}");
constexpr int packetSize = 20;
} // namespace

PlatformDfuClient::PlatformDfuClient(int answerLimit) : answerLimitMs(answerLimit) {}

PlatformDfuClient::~PlatformDfuClient()
{
    if (controlPoint && token)
        controlPoint->removeValueChanged(token);
}

bool PlatformDfuClient::open(quint64 bootloaderAddress)
{
    device = platform::BluetoothLEDevice::fromBluetoothAddress(bootloaderAddress);
    if (!device)
        return false;
    const auto services = device->getGattServices();
    if (!services)
        return false;
    for (const auto &service : services->services) {
        if (platform::uuidText(service->uuid()) != dfuService)
            continue;
        const auto characteristics = service->getCharacteristics();
        if (!characteristics)
            continue;
        for (const auto &characteristic : characteristics->characteristics) {
            const QString uuid = platform::uuidText(characteristic->uuid());
            if (uuid == controlPointUuid)
                controlPoint = characteristic;
            else if (uuid == packetUuid)
                packet = characteristic;
        }
    }
    return controlPoint && packet;
}

platform::GattCommunicationStatus PlatformDfuClient::enableNotifications()
{
    token = controlPoint->addValueChanged([this](auto &, const platform::GattValueChangedEventArgs &args) {
        QMutexLocker lock(&mutex);
        notifications.enqueue(args.characteristicValue);
        arrived.wakeAll();
    });
    return controlPoint->writeClientCharacteristicConfigurationDescriptor(
        platform::GattClientCharacteristicConfigurationDescriptorValue::Notify);
}

QByteArray PlatformDfuClient::request(const QByteArray &bytes, int timeoutMs)
{
    {
        QMutexLocker lock(&mutex);
        notifications.clear();
    }
    writeStatus = controlPoint->writeValue(bytes, platform::GattWriteOption::WriteWithResponse);
    if (writeStatus != platform::GattCommunicationStatus::Success)
        return QByteArray();
    return takeUnclaimedNotification(timeoutMs);
}

QByteArray PlatformDfuClient::takeUnclaimedNotification(int timeoutMs)
{
    QMutexLocker lock(&mutex);
    QDeadlineTimer deadline(timeoutMs);
    while (notifications.isEmpty()) {
        if (!arrived.wait(&mutex, deadline))
            return QByteArray();
    }
    return notifications.dequeue();
}

platform::GattCommunicationStatus PlatformDfuClient::writePacket(const QByteArray &bytes)
{
    return packet->writeValue(bytes, platform::GattWriteOption::WriteWithoutResponse);
}

QString PlatformDfuClient::sendObject(quint8 type, const QByteArray &stream, int from, int size, quint32 expectedCrc)
{
    const QByteArray created = request(create(type, quint32(size)));
    if (created != success(0x01))
        return QStringLiteral("create at %1 answered %2").arg(from).arg(QString::fromLatin1(created.toHex()));
    for (int at = from; at < from + size; at += packetSize) {
        const auto status = writePacket(stream.mid(at, qMin(packetSize, from + size - at)));
        if (status != platform::GattCommunicationStatus::Success)
            return QStringLiteral("packet at %1: %2").arg(at).arg(QLatin1String(platform::statusName(status)));
    }
    const QByteArray sum = request(checksum());
    if (sum != checksumAnswer(quint32(from + size), expectedCrc))
        return QStringLiteral("checksum at %1 answered %2").arg(from).arg(QString::fromLatin1(sum.toHex()));
    const QByteArray executed = request(execute(), scaledBoundMs(10000));
    if (executed != success(0x04))
        return QStringLiteral("execute at %1 answered %2").arg(from).arg(QString::fromLatin1(executed.toHex()));
    return QString();
}

QString PlatformDfuClient::update(const QByteArray &initPacket, const QByteArray &image)
{
    if (request(setPrn(0)) != success(0x02))
        return QStringLiteral("set PRN refused");
    QString failure = sendObject(commandObject, initPacket, 0, initPacket.size(), crcOf(initPacket));
    if (!failure.isEmpty())
        return QStringLiteral("init packet: ") + failure;
    const QByteArray selected = request(select(dataObject));
    const int maxSize = int(fieldAt(selected, 3));
    if (maxSize <= 0)
        return QStringLiteral("select answered %1").arg(QString::fromLatin1(selected.toHex()));
    for (int from = 0; from < image.size(); from += maxSize) {
        const int size = qMin(maxSize, image.size() - from);
        failure = sendObject(dataObject, image, from, size, crcOf(image.left(from + size)));
        if (!failure.isEmpty())
            return QStringLiteral("image: ") + failure;
    }
    return QString();
}
