#include "platform/bluez/bluezcharacteristic.h"

#include "platform/bluez/bluezconnection.h"
#include "platform/bluez/bluezconstants.h"
#include "platform/bluez/bluezcontext.h"
#include "platform/bluez/bluezdevicelink.h"
#include "platform/bluez/bluezdispatcher.h"
#include "platform/bluez/bluezerrors.h"
#include "platform/gattreadresult.h"

#include <QDBusMessage>

namespace platform::bluez {

BluezCharacteristic::BluezCharacteristic(std::shared_ptr<BluezDeviceLink> deviceLink, QString path, QUuid uuid)
    : link(std::move(deviceLink)),
      objectPath(std::move(path)),
      characteristicUuid(uuid),
      requestOptions{{QStringLiteral("type"), QStringLiteral("request")}},
      commandOptions{{QStringLiteral("type"), QStringLiteral("command")}},
      readArguments{QVariantMap()}
{
}

QDBusMessage BluezCharacteristic::methodCall(const QString &method) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(Name::service, objectPath, Name::gattCharacteristic, method);
    message.setAutoStartService(false);
    return message;
}

std::shared_ptr<GattReadResult> BluezCharacteristic::readValue()
{
    auto result = std::make_shared<GattReadResult>();
    QDBusMessage message = methodCall(QStringLiteral("ReadValue"));
    message.setArguments(readArguments);
    const QDBusMessage reply = link->context().connection().call(message, link->context().timeouts().callMs);
    result->status = statusOfReply(reply);
    if (result->status != GattCommunicationStatus::Success)
        return result;
    if (reply.signature() != QLatin1String("ay") || reply.arguments().size() != 1) {
        result->status = GattCommunicationStatus::ProtocolError;
        return result;
    }
    result->value = reply.arguments().constFirst().toByteArray();
    return result;
}

GattCommunicationStatus BluezCharacteristic::writeValue(const QByteArray &value, GattWriteOption option)
{
    QDBusMessage message = methodCall(QStringLiteral("WriteValue"));
    message.setArguments(
        {value, option == GattWriteOption::WriteWithResponse ? requestOptions : commandOptions});
    return statusOfReply(link->context().connection().call(message, link->context().timeouts().callMs));
}

GattCommunicationStatus BluezCharacteristic::writeClientCharacteristicConfigurationDescriptor(
    GattClientCharacteristicConfigurationDescriptorValue value)
{
    return setNotifying(value != GattClientCharacteristicConfigurationDescriptorValue::None);
}

GattCommunicationStatus BluezCharacteristic::setNotifying(bool on)
{
    BluezDispatcher &dispatcher = link->context().dispatcher();
    const bool wasOn = dispatcher.isNotifying(objectPath);
    if (on)
        dispatcher.startNotifying(objectPath);
    const QDBusMessage reply = link->context().connection().call(
        methodCall(on ? QStringLiteral("StartNotify") : QStringLiteral("StopNotify")),
        link->context().timeouts().callMs);
    const GattCommunicationStatus status = statusOfReply(reply);
    if (on && status != GattCommunicationStatus::Success && !wasOn)
        dispatcher.stopNotifyingNow(objectPath);
    else if (!on && status == GattCommunicationStatus::Success)
        dispatcher.stopNotifying(objectPath);
    return status;
}

} // namespace platform::bluez
