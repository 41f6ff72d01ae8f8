#pragma once

#include "platform/backend.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <memory>
#include <optional>

// A platform backend with one device that has nothing but the bootloader's DFU service, whose
// control point answers each write with what `answer` returns: the notifications to send for
// it, in order, or nullopt to fail the write itself. Packet writes go to `packet`.
class AnsweringBackend : public platform::Backend
{
public:
    using Answer = std::function<std::optional<QList<QByteArray>>(const QByteArray &request)>;
    using Packet = std::function<void(const QByteArray &packet)>;

    struct Handlers
    {
        Answer answer;
        Packet packet;
    };

    AnsweringBackend();

    // For the next transfers; called between them, on the transfer's thread.
    void setHandlers(Handlers handlers);

    QString name() const override;
    std::shared_ptr<platform::BluetoothLEDevice> deviceFromAddress(quint64 address) override;
    std::shared_ptr<platform::DeviceWatcher> createWatcher(const QString &selector,
                                                           const QStringList &additionalProperties,
                                                           platform::DeviceInformationKind kind) override;

private:
    std::shared_ptr<Handlers> handlers;
};
