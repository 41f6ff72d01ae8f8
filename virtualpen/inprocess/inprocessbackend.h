#pragma once

#include "platform/backend.h"

namespace virtualpen {

class InProcessHub;
class VirtualPen;

// The platform backend for tests and demos without a radio: every device, service,
// characteristic and watcher is the virtual pen, reached by direct calls.
class InProcessBackend : public platform::Backend
{
public:
    explicit InProcessBackend(std::shared_ptr<VirtualPen> pen);
    // Over a hub the caller made, not yet attached: a test's own kind, watching what the pen reports.
    explicit InProcessBackend(std::shared_ptr<InProcessHub> penHub);
    ~InProcessBackend() override;

    QString name() const override;
    std::shared_ptr<platform::BluetoothLEDevice> deviceFromAddress(quint64 address) override;
    std::shared_ptr<platform::DeviceWatcher> createWatcher(const QString &selector,
                                                           const QStringList &additionalProperties,
                                                           platform::DeviceInformationKind kind) override;

    VirtualPen &pen() const;

private:
    std::shared_ptr<InProcessHub> hub;
};

} // namespace virtualpen
