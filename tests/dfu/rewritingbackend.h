#pragma once

#include "platform/backend.h"
#include "platform/gatttypes.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <memory>
#include <optional>

// Stands between the client and another backend (the virtual pen's), passing everything
// through except what a test changes: the control point's notifications, rewritten on their
// way to the client, the outcome of its descriptor write, or the control point itself. It shows
// the client what no bootloader does, while the pen still decides everything else.
class RewritingBackend : public platform::Backend
{
public:
    // The notifications the client gets for one control point notification of the device.
    using Rewrite = std::function<QList<QByteArray>(const QByteArray &notification)>;

    struct Changes
    {
        Rewrite rewrite; // none: notifications pass unchanged
        std::optional<platform::GattCommunicationStatus> descriptorWriteStatus;
        bool hideControlPoint = false;
    };

    RewritingBackend(std::shared_ptr<platform::Backend> inner, Changes changes);

    QString name() const override;
    std::shared_ptr<platform::BluetoothLEDevice> deviceFromAddress(quint64 address) override;
    std::shared_ptr<platform::DeviceWatcher> createWatcher(const QString &selector,
                                                           const QStringList &additionalProperties,
                                                           platform::DeviceInformationKind kind) override;

private:
    std::shared_ptr<platform::Backend> inner;
    std::shared_ptr<const Changes> changes;
};
