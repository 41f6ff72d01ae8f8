// DfuDevice: the link to the bootloader. Requests and packets go out from the worker thread;
// control point notifications come in on the platform's event thread.
#include "dfu/dfudevice.h"

#include "dfu/dfuanswer.h"
#include "dfu/dfulog.h"
#include "dfu/dfustate.h"
#include "dfu/dfuuuids.h"

#include "platform/bluetoothledevice.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattcharacteristicsresult.h"
#include "platform/gattdeviceservice.h"
#include "platform/gattdeviceservicesresult.h"
#include "platform/gattvaluechangedeventargs.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

namespace {

// How long a request waits for its answer once its write has completed.
constexpr int answerTimeoutMs = 1500;

// Formats the 48-bit address as twelve zero-padded hex digits, then inserts colons from the right
// so each insertion leaves the positions still to come unshifted: 0x0123456789ab becomes
// "0123456789ab" and then "01:23:45:67:89:ab".
QString addressText(quint64 address)
{
    QString text = QStringLiteral("%1").arg(address, 12, 16, QLatin1Char('0'));
    for (int at = 10; at > 0; at -= 2)
        text.insert(at, QLatin1Char(':'));
    return text;
}

} // namespace

bool DfuDevice::connectDevice(quint64 bluetoothAddress)
{
    // The device pointer is kept on the object so releaseLink can drop it later; a null result
    // ends the connect before any service lookup.
    device = platform::BluetoothLEDevice::fromBluetoothAddress(bluetoothAddress);
    if (!device) {
        qCInfo(lcDfu).noquote() << QStringLiteral("connect %1: no device").arg(addressText(bluetoothAddress));
        return false;
    }
    // A null services result, a null service, or a service whose uuid text is not the bootloader's
    // is skipped, leaving both characteristic pointers as they were.
    const auto services = device->getGattServices();
    if (services) {
        for (const auto &service : services->services) {
            if (!service || platform::uuidText(service->uuid()) != dfu::uuids::service())
                continue;
            const auto characteristics = service->getCharacteristics();
            if (!characteristics)
                continue;
            // A later match replaces an earlier one.
            for (const auto &characteristic : characteristics->characteristics) {
                if (!characteristic)
                    continue;
                const QString uuid = platform::uuidText(characteristic->uuid());
                if (uuid == dfu::uuids::packet())
                    packetCharacteristic = characteristic;
                else if (uuid == dfu::uuids::controlPoint())
                    controlPointCharacteristic = characteristic;
            }
        }
    }
    // Succeeds only when both the packet and the control point characteristics were found; the log
    // line says which way it went.
    const bool complete = device && packetCharacteristic && controlPointCharacteristic;
    qCDebug(lcDfu).noquote() << QStringLiteral("connect %1: %2")
                                    .arg(addressText(bluetoothAddress),
                                         complete ? QLatin1String("DFU service found")
                                                  : QLatin1String("no DFU service with both characteristics"));
    return complete;
}

bool DfuDevice::enableNotification()
{
    if (!controlPointCharacteristic)
        return false;
    // Notifications are switched on at the device before the handler is registered, so a refused
    // descriptor write returns false with no handler left behind.
    const platform::GattCommunicationStatus status = controlPointCharacteristic->writeClientCharacteristicConfigurationDescriptor(
        platform::GattClientCharacteristicConfigurationDescriptorValue::Notify);
    if (status != platform::GattCommunicationStatus::Success) {
        qCInfo(lcDfu).noquote() << QStringLiteral("enable notification: %1").arg(QLatin1String(platform::statusName(status)));
        return false;
    }
    // The handler captures this, which is why releaseLink unregisters it before the object's link
    // is dropped.
    valueChangedHandler = [this](platform::GattCharacteristic &characteristic,
                                 const platform::GattValueChangedEventArgs &arguments) {
        onControlPointNotification(characteristic, arguments);
    };
    // A zero token counts as a failed registration, and releaseLink only unregisters a nonzero
    // token.
    valueChangedToken = controlPointCharacteristic->addValueChanged(valueChangedHandler);
    return valueChangedToken != 0;
}

bool DfuDevice::writeControlPoint(const quint8 *bytes, int length, QByteArray &answer)
{
    // A request needs at least its first byte, because that byte becomes the opcode its answer
    // must echo.
    if (!controlPointCharacteristic || !bytes || length <= 0)
        return false;
    const QByteArray request(reinterpret_cast<const char *>(bytes), length);

    // Held from before the write until the wait: an answer that comes while the write is still
    // being awaited waits in the handler for the lock, and is not lost.
    QMutexLocker lock(&responseMutex);
    // The answer is cleared and its address published under the lock, so the handler fills exactly
    // this request's buffer; for calculate checksum the awaited opcode is 0x03.
    answer.clear();
    awaitedOpcode = bytes[0];
    pendingAnswer = &answer;
    qCDebug(lcDfu).noquote() << "->" << request.toHex(' ');
    const platform::GattCommunicationStatus status =
        controlPointCharacteristic->writeValue(request, platform::GattWriteOption::WriteWithResponse);
    // A failed write withdraws the pending answer, so a late notification cannot land in the
    // caller's buffer, and it records ConnectFailed for the caller's log.
    if (status != platform::GattCommunicationStatus::Success) {
        pendingAnswer = nullptr;
        qCInfo(lcDfu).noquote() << QStringLiteral("control point write %1: %2")
                                      .arg(QLatin1String(request.toHex(' ')), QLatin1String(platform::statusName(status)));
        dfuState = DfuState::ConnectFailed;
        return false;
    }
    // The handler clears pendingAnswer when the answer is in; anything else that wakes the
    // wait goes back to waiting.
    const QDeadlineTimer deadline(answerTimeoutMs, Qt::PreciseTimer);
    while (pendingAnswer) {
        // wait releases the mutex while blocked, which is what lets the handler take it and
        // deliver; it returns false once the deadline has passed.
        if (!responseArrived.wait(&responseMutex, deadline))
            break;
    }
    // Still pending means the deadline ran out; the pointer is withdrawn under the lock so a late
    // answer cannot reach a buffer the caller may already have discarded, and the state becomes
    // NotificationTimeout.
    if (pendingAnswer) {
        pendingAnswer = nullptr;
        qCInfo(lcDfu).noquote() << QStringLiteral("no answer to %1 within %2 ms")
                                      .arg(QLatin1String(request.toHex(' ')))
                                      .arg(answerTimeoutMs);
        dfuState = DfuState::NotificationTimeout;
        return false;
    }
    return true;
}

bool DfuDevice::writePacket(const quint8 *bytes, int length)
{
    if (!packetCharacteristic || !bytes || length <= 0)
        return false;
    // Packet writes go without response and set no state; each caller decides which failure to
    // record.
    const platform::GattCommunicationStatus status = packetCharacteristic->writeValue(
        QByteArray(reinterpret_cast<const char *>(bytes), length), platform::GattWriteOption::WriteWithoutResponse);
    if (status != platform::GattCommunicationStatus::Success) {
        qCInfo(lcDfu).noquote() << QStringLiteral("packet write: %1").arg(QLatin1String(platform::statusName(status)));
        return false;
    }
    return true;
}

void DfuDevice::onControlPointNotification(platform::GattCharacteristic &,
                                           const platform::GattValueChangedEventArgs &arguments)
{
    QMutexLocker lock(&responseMutex);
    // Every notification is kept in response, even one that no request is waiting for.
    response = arguments.characteristicValue;
    // Only an answer that isAnswerTo matches with the awaited opcode is handed over; clearing
    // pendingAnswer is what ends the writer's wait loop, and wakeOne wakes that single writer.
    if (pendingAnswer && dfu::isAnswerTo(response, static_cast<dfu::Opcode>(awaitedOpcode))) {
        qCDebug(lcDfu).noquote() << "<-" << response.toHex(' ');
        *pendingAnswer = response;
        pendingAnswer = nullptr;
        responseArrived.wakeOne();
        return;
    }
    // An unmatched notification is only logged, and the waiting writer goes on waiting for its own
    // answer or the deadline.
    qCDebug(lcDfu).noquote() << "<-" << response.toHex(' ') << "(answers no waiting request)";
}

void DfuDevice::releaseLink()
{
    // Unregistered first: once this returns the handler neither runs nor will run again.
    if (controlPointCharacteristic && valueChangedToken != 0)
        controlPointCharacteristic->removeValueChanged(valueChangedToken);
    // With the token zeroed and the characteristics reset, a second call unregisters nothing.
    valueChangedToken = 0;
    controlPointCharacteristic.reset();
    packetCharacteristic.reset();
    // The device goes last, after the characteristics taken from it.
    device.reset();
}
