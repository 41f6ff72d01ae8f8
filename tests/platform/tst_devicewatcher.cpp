// The device watcher's life cycle and the shape of what it reports.
#include "crossthreadflag.h"
#include "fakebackend.h"

#include "platform/deviceinformation.h"
#include "platform/deviceproperties.h"
#include "platform/platform.h"
#include "platform/unavailablebackend.h"

#include <QThread>
#include <QtTest>

#include <thread>

namespace {

// The property keys that every watcher in these tests asks for; a reported key outside this list,
// such as System.ItemNameDisplay in the first test, is expected to be dropped before any handler
// sees it.
const QStringList requested{platform::DeviceProperty::DeviceAddress, platform::DeviceProperty::SignalStrength,
                            platform::DeviceProperty::IsPaired};

// Records the watcher's events as text, in the order they were handled.
struct EventLog
{
    QMutex mutex;
    QStringList entries;
    // Thread that handled the latest event, so a test can show that delivery is not on its own
    // thread.
    QThread *thread = nullptr;
    void add(const QString &entry)
    {
        QMutexLocker lock(&mutex);
        entries.append(entry);
        thread = QThread::currentThread();
    }
    // Copies the list under the lock, so a poll from the test thread never reads it while the
    // event thread appends.
    QStringList snapshot()
    {
        QMutexLocker lock(&mutex);
        return entries;
    }
};

// Registers one handler per event kind, each writing one line. Added and updated lines list the
// property keys joined by commas, so a filtered-out key shows by its absence. The handlers hold
// log by reference, so log must outlive every delivery.
void subscribe(platform::DeviceWatcher &watcher, EventLog &log)
{
    watcher.addAdded([&log](auto &, const platform::DeviceInformation &info) {
        QStringList keys = info.properties.keys();
        log.add(QStringLiteral("added %1 %2 [%3]").arg(info.id, info.name, keys.join(QLatin1Char(','))));
    });
    watcher.addUpdated([&log](auto &, const platform::DeviceInformationUpdate &update) {
        log.add(QStringLiteral("updated %1 [%2]").arg(update.id, update.properties.keys().join(QLatin1Char(','))));
    });
    watcher.addRemoved([&log](auto &, const platform::DeviceInformationUpdate &update) {
        log.add(QStringLiteral("removed %1").arg(update.id));
    });
    watcher.addEnumerationCompleted([&log](auto &) { log.add(QStringLiteral("enumerated")); });
    watcher.addStopped([&log](auto &) { log.add(QStringLiteral("stopped")); });
}

} // namespace

class DeviceWatcherTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // A fresh fake backend per test makes createWatcher return a FakeWatcher, which is what
        // makes the static_pointer_cast in the tests valid.
        platform::installBackend(std::make_shared<FakeBackend>());
        QVERIFY(platform::initialize());
    }
    void cleanup() { platform::uninitialize(); }

    void reportsFlowInOrderWithOnlyTheRequestedProperties()
    {
        auto watcher = std::static_pointer_cast<FakeWatcher>(platform::DeviceInformation::createWatcher(
            QString(), requested, platform::DeviceInformationKind::AssociationEndpoint));
        QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Created);
        EventLog log;
        subscribe(*watcher, log);

        // Reported before start, so it must not appear in the log.
        watcher->reportAdded({QStringLiteral("early"), QStringLiteral("x"), false, {}});
        QVERIFY(watcher->start());
        QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Started);
        // A second start on a running watcher is refused.
        QVERIFY(!watcher->start());

        QVariantMap properties{{platform::DeviceProperty::DeviceAddress, QStringLiteral("c0:ff:ee:00:00:10")},
                               {QStringLiteral("System.ItemNameDisplay"), QStringLiteral("not asked for")}};
        // Carries one requested key and one unrequested key; only the requested one should reach
        // the handler.
        watcher->reportAdded({QStringLiteral("pen"), QStringLiteral("VX Zaro Pen"), true, properties});
        watcher->reportEnumerationCompleted();
        QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::EnumerationCompleted);
        watcher->reportUpdated({QStringLiteral("pen"), {{platform::DeviceProperty::SignalStrength, -58}}});
        watcher->reportRemoved({QStringLiteral("pen"), {}});
        QVERIFY(watcher->stop());
        QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Stopped);
        // The stop reached the backend's onStop hook once; the refused stop below must not raise
        // the count.
        QCOMPARE(watcher->stopCalls.load(), 1);
        QVERIFY(!watcher->stop());
        // Arrives after Stopped and must be dropped.
        watcher->reportAdded({QStringLiteral("late"), QStringLiteral("x"), false, {}});

        const QStringList expected{QStringLiteral("added pen VX Zaro Pen [System.Devices.Aep.DeviceAddress]"),
                                   QStringLiteral("enumerated"),
                                   QStringLiteral("updated pen [System.Devices.Aep.SignalStrength]"),
                                   QStringLiteral("removed pen"), QStringLiteral("stopped")};
        // Handlers run on another thread, so wait for all five entries first; if the early or late
        // report got through, the count would reach six or seven and the comparison would fail.
        QTRY_COMPARE(log.snapshot().size(), expected.size());
        QCOMPARE(log.snapshot(), expected);
        QVERIFY(log.thread != QThread::currentThread());
    }

    void aWatcherThatCannotStartAborts()
    {
        // A backend that cannot start replaces the fake, so start fails. The watcher moves to
        // Aborted, still delivers Stopped once, and refuses a later stop.
        platform::installBackend(std::make_shared<platform::UnavailableBackend>());
        auto watcher = platform::DeviceInformation::createWatcher(QString(), requested,
                                                                  platform::DeviceInformationKind::AssociationEndpoint);
        QVERIFY(watcher);
        EventLog log;
        subscribe(*watcher, log);
        QVERIFY(!watcher->start());
        QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Aborted);
        QVERIFY(!watcher->stop());
        QTRY_COMPARE(log.snapshot(), QStringList{QStringLiteral("stopped")});
    }

    void anAbortedWatcherReportsNothingMoreAndCanStartAgain()
    {
        auto watcher = std::static_pointer_cast<FakeWatcher>(platform::DeviceInformation::createWatcher(
            QString(), requested, platform::DeviceInformationKind::AssociationEndpoint));
        EventLog log;
        subscribe(*watcher, log);
        QVERIFY(watcher->start());
        // An abort from the backend ends the watcher without calling onStop, so stopCalls stays 0,
        // the report after it is dropped and stop is refused.
        watcher->reportAborted();
        QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Aborted);
        watcher->reportAdded({QStringLiteral("after"), QStringLiteral("x"), false, {}});
        QVERIFY(!watcher->stop());
        QCOMPARE(watcher->stopCalls.load(), 0);
        // An aborted watcher can be started again, and starting alone logs nothing, so the log
        // holds only the single Stopped.
        QVERIFY(watcher->start());
        QTRY_COMPARE(log.snapshot(), QStringList{QStringLiteral("stopped")});
    }

    void nothingIsDeliveredOnceTheWatcherHasEnded_data()
    {
        // Each row ends the watcher a different way: by the test calling stop, or by the backend
        // reporting an abort.
        QTest::addColumn<bool>("aborts");
        QTest::newRow("stopped") << false;
        QTest::newRow("aborted") << true;
    }
    void nothingIsDeliveredOnceTheWatcherHasEnded()
    {
        QFETCH(bool, aborts);
        // The backend keeps reporting from its own thread while the watcher ends; a report that
        // found the watcher running must reach the handlers before Stopped, or not at all.
        for (int round = 0; round < 300; ++round) {
            // Everything the reporter thread and the handlers touch lives on the heap and is held
            // by each lambda, so it outlives this iteration even if a late delivery runs after it.
            struct Round
            {
                QMutex mutex;
                QStringList events;
                CrossThreadFlag firstAdded;
                CrossThreadFlag halt;
                CrossThreadFlag drained;
            };
            auto shared = std::make_shared<Round>();
            auto watcher = std::static_pointer_cast<FakeWatcher>(platform::DeviceInformation::createWatcher(
                QString(), requested, platform::DeviceInformationKind::AssociationEndpoint));
            watcher->addAdded([shared](auto &, auto &) {
                QMutexLocker lock(&shared->mutex);
                shared->events.append(QStringLiteral("added"));
                shared->firstAdded.raise();
            });
            watcher->addStopped([shared](auto &) {
                QMutexLocker lock(&shared->mutex);
                shared->events.append(QStringLiteral("stopped"));
            });
            QVERIFY(watcher->start());

            // Reports as fast as it can until halt is raised, capped at 100000, so reports are
            // still arriving while the watcher ends.
            std::thread reporter([shared, watcher] {
                for (int i = 0; i < 100000 && !shared->halt.isRaised(); ++i)
                    watcher->reportAdded({QStringLiteral("pen"), QStringLiteral("VX Zaro Pen"), true, {}});
            });
            // Waiting for a first delivery makes sure the watcher ends while reports are flowing.
            // The result is checked only after the reporter has been joined, so a failed check
            // never returns with the thread still joinable.
            const bool reported = shared->firstAdded.wait(10000);
            if (aborts)
                watcher->reportAborted();
            else
                QVERIFY(watcher->stop());
            // The reporter stops only after the watcher has ended, so reports keep racing with the
            // end until then.
            shared->halt.raise();
            reporter.join();
            QVERIFY(reported);

            // Handlers run in order on one event thread, so this marker runs after every delivery
            // queued before it; once it has run, the event list is final.
            platform::postEvent([shared] { shared->drained.raise(); });
            QVERIFY(shared->drained.wait(10000));
            QMutexLocker lock(&shared->mutex);
            // Exactly one Stopped, and nothing after it; the message gives the round and how many
            // events followed Stopped.
            QCOMPARE(shared->events.count(QStringLiteral("stopped")), 1);
            QVERIFY2(shared->events.last() == QStringLiteral("stopped"),
                     qPrintable(QStringLiteral("round %1: %2 after Stopped").arg(round).arg(
                         shared->events.size() - 1 - shared->events.indexOf(QStringLiteral("stopped")))));
        }
    }

    void aQueuedEventDoesNotKeepTheWatcherAlive()
    {
        auto watcher = std::static_pointer_cast<FakeWatcher>(platform::DeviceInformation::createWatcher(
            QString(), requested, platform::DeviceInformationKind::AssociationEndpoint));
        QAtomicInt added;
        watcher->addAdded([&](auto &, auto &) { added.ref(); });
        QVERIFY(watcher->start());
        // Block the event thread so the report is still queued when the watcher goes.
        CrossThreadFlag open;
        // Posted first, this handler keeps the event thread waiting on open, so the report below
        // stays queued.
        platform::postEvent([&] { open.wait(10000); });
        watcher->reportAdded({QStringLiteral("pen"), QStringLiteral("VX Zaro Pen"), true, {}});
        // The test drops its only reference while the report is still queued: the queue must not
        // hold the watcher, and the report must then be discarded rather than delivered. The weak
        // pointer is checked before open is raised, while the event thread is still blocked.
        const std::weak_ptr<platform::DeviceWatcher> weak = watcher;
        watcher.reset();
        const bool released = weak.expired();
        open.raise();
        CrossThreadFlag drained;
        platform::postEvent([&] { drained.raise(); });
        // Both posted lambdas use open and drained by reference, so if the event thread never gets
        // past the gate the test cannot return, and ends the process instead.
        if (!drained.wait(10000))
            abandonTest("the event thread never got past the gate, which uses this test's locals");
        QVERIFY(released);
        QCOMPARE(added.loadAcquire(), 0);
    }

    void unsubscribedHandlersHearNothing()
    {
        auto watcher = std::static_pointer_cast<FakeWatcher>(platform::DeviceInformation::createWatcher(
            QString(), requested, platform::DeviceInformationKind::AssociationEndpoint));
        QAtomicInt added;
        const auto token = watcher->addAdded([&](auto &, auto &) { added.ref(); });
        QAtomicInt marker;
        watcher->addUpdated([&](auto &, auto &) { marker.ref(); });
        QVERIFY(watcher->start());
        // Removed after start; the added report that follows must not reach this handler.
        watcher->removeAdded(token);
        watcher->reportAdded({QStringLiteral("pen"), QStringLiteral("VX Zaro Pen"), true, {}});
        watcher->reportUpdated({QStringLiteral("pen"), {}});
        // The update is reported after the add and handlers run in order, so once marker reads 1
        // the add has already been dispatched, which makes added being 0 meaningful.
        QTRY_COMPARE(marker.loadAcquire(), 1);
        QCOMPARE(added.loadAcquire(), 0);
    }
};

QTEST_GUILESS_MAIN(DeviceWatcherTest)
#include "tst_devicewatcher.moc"
