#pragma once

#include "platform/backend.h"
#include "platform/devicewatcher.h"
#include "platform/platform.h"

#include <QSemaphore>

#include <atomic>
#include <memory>

// A watcher whose reports a test raises itself, for reports the virtual pen never makes.
class ScriptedWatcher : public platform::DeviceWatcher
{
public:
    ScriptedWatcher(QStringList properties, bool refuse)
        : DeviceWatcher(std::move(properties)), refuseStart(refuse)
    {
    }
    std::atomic<int> startCalls{0};
    std::atomic<int> stopCalls{0};
    using DeviceWatcher::reportAborted;
    using DeviceWatcher::reportAdded;
    using DeviceWatcher::reportEnumerationCompleted;
    using DeviceWatcher::reportRemoved;
    using DeviceWatcher::reportUpdated;

protected:
    bool onStart() override
    {
        ++startCalls;
        return !refuseStart;
    }
    void onStop() override { ++stopCalls; }

private:
    const bool refuseStart;
};

// Records how the window asks for its watcher and hands the test the watcher it made. Called
// on the GUI thread only.
class ScriptedBackend : public platform::Backend
{
public:
    bool refuseStart = false;
    int watchersCreated = 0;
    QString selector;
    QStringList properties;
    platform::DeviceInformationKind kind = platform::DeviceInformationKind::Unknown;
    std::weak_ptr<ScriptedWatcher> watcher;

    QString name() const override { return QStringLiteral("scripted"); }
    std::shared_ptr<platform::BluetoothLEDevice> deviceFromAddress(quint64) override { return nullptr; }
    std::shared_ptr<platform::DeviceWatcher> createWatcher(const QString &watcherSelector,
                                                           const QStringList &additionalProperties,
                                                           platform::DeviceInformationKind watcherKind) override
    {
        ++watchersCreated;
        selector = watcherSelector;
        properties = additionalProperties;
        kind = watcherKind;
        auto created = std::make_shared<ScriptedWatcher>(additionalProperties, refuseStart);
        watcher = created;
        return created;
    }
};

// Returns once every event posted to the platform's event thread so far has been handled
// (delivery keeps posting order); false if that does not happen within the bound.
inline bool waitForPlatformEvents(int timeoutMs = 5000)
{
    const auto done = std::make_shared<QSemaphore>();
    return platform::postEvent([done] { done->release(); }) && done->tryAcquire(1, timeoutMs);
}
