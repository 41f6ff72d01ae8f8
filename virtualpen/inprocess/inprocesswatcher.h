#pragma once

#include "platform/devicewatcher.h"

#include <QSet>

namespace virtualpen {

class InProcessHub;
struct PenEndpoint;

// A device watcher over the virtual pen's endpoints. Like a real one it reports each endpoint
// once: an endpoint it already reported is not added again, and one it never reported is not
// removed. Its first look at the pen and the pen's changes reach it on the platform's event
// thread, in order.
class InProcessWatcher : public platform::DeviceWatcher
{
public:
    InProcessWatcher(std::shared_ptr<InProcessHub> hub, QStringList additionalProperties);

    // The first report: the pen's endpoints as they are now, then EnumerationCompleted.
    void enumerate();
    void endpointAdded(const PenEndpoint &endpoint);
    void endpointUpdated(const PenEndpoint &endpoint);
    void endpointRemoved(const QString &id);

protected:
    bool onStart() override;
    void onStop() override;

private:
    const std::shared_ptr<InProcessHub> hub;
    QMutex knownMutex;
    QSet<QString> known;
};

} // namespace virtualpen
