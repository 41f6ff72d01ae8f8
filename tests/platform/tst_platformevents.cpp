// The platform layer's event contract: handlers run on its own thread, in order, and a removed
// handler is neither running nor called again once removal returns.
#include "crossthreadflag.h"
#include "fakebackend.h"

#include "platform/gattvaluechangedeventargs.h"
#include "platform/platform.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>
#include <QtTest>

#include <thread>

class PlatformEventsTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        platform::installBackend(std::make_shared<FakeBackend>());
        QVERIFY(platform::initialize());
    }
    void cleanup() { platform::uninitialize(); }

    void postBeforeInitializeIsRefused()
    {
        // After uninitialize the layer refuses posts, and initialize opens it again; cleanup then
        // uninitializes once more.
        platform::uninitialize();
        QVERIFY(!platform::postEvent([] {}));
        QVERIFY(platform::initialize());
        QVERIFY(platform::postEvent([] {}));
    }

    void notificationsArriveOnTheEventThreadInOrder()
    {
        auto characteristic = std::make_shared<FakeCharacteristic>();
        QMutex mutex;
        QVector<int> received;
        QSet<QThread *> threads;
        // Changed only by the handler, under mutex; read by the test once all values have arrived.
        bool allOnEventThread = true;
        characteristic->addValueChanged([&](platform::GattCharacteristic &, const platform::GattValueChangedEventArgs &args) {
            QMutexLocker lock(&mutex);
            received.append(args.characteristicValue.toInt());
            threads.insert(QThread::currentThread());
            allOnEventThread = allOnEventThread && platform::isEventThread();
        });

        const int count = 2000;
        // One producer reports 0 to 1999 in order; the handler must see them in that same order,
        // on one thread that is neither the test's nor the application's.
        std::thread producer([&] {
            for (int i = 0; i < count; ++i)
                characteristic->reportValueChanged(QByteArray::number(i));
        });
        producer.join();
        // Each poll reads the size under the lock, waiting up to 10 seconds for all 2000 values.
        QTRY_COMPARE_WITH_TIMEOUT([&] { QMutexLocker lock(&mutex); return received.size(); }(), count, 10000);

        QMutexLocker lock(&mutex);
        for (int i = 0; i < count; ++i)
            QCOMPARE(received.at(i), i);
        QCOMPARE(threads.size(), 1);
        QVERIFY(allOnEventThread);
        QThread *eventThread = *threads.begin();
        QVERIFY(eventThread != QThread::currentThread());
        QVERIFY(eventThread != QCoreApplication::instance()->thread());
    }

    void everyRegisteredHandlerIsCalledAndTokensAreDistinct()
    {
        auto characteristic = std::make_shared<FakeCharacteristic>();
        QAtomicInt first, second;
        const auto a = characteristic->addValueChanged([&](auto &, auto &) { first.ref(); });
        const auto b = characteristic->addValueChanged([&](auto &, auto &) { second.ref(); });
        // Each registration gets a nonzero token, and no two are equal; a null handler is refused
        // with token 0.
        QVERIFY(a != 0 && b != 0 && a != b);
        QCOMPARE(characteristic->addValueChanged(nullptr), platform::EventToken(0));

        characteristic->reportValueChanged("x");
        // Handlers run in registration order, so once second has counted 1, first has already been
        // called.
        QTRY_COMPARE(second.loadAcquire(), 1);
        QCOMPARE(first.loadAcquire(), 1);

        // After a is removed, only b runs for the next report.
        characteristic->removeValueChanged(a);
        characteristic->reportValueChanged("y");
        QTRY_COMPARE(second.loadAcquire(), 2);
        QCOMPARE(first.loadAcquire(), 1);
    }

    void removalWaitsForAHandlerThatIsRunning()
    {
        // A removal that does not wait returns before the handler wakes up; repeating the race
        // makes that visible on any scheduler.
        for (int round = 0; round < 50; ++round) {
            auto characteristic = std::make_shared<FakeCharacteristic>();
            QMutex mutex;
            QWaitCondition changed;
            bool entered = false, removeCalled = false, finished = false;

            // The handler announces that it has entered, then waits up to 5 seconds for
            // removeCalled, and sets finished only on its way out.
            const auto token = characteristic->addValueChanged([&](auto &, auto &) {
                QMutexLocker lock(&mutex);
                entered = true;
                changed.wakeAll();
                QDeadlineTimer bound(5000);
                // Ends when removeCalled is set or the wait times out.
                while (!removeCalled && changed.wait(&mutex, bound)) {}
                finished = true;
            });
            characteristic->reportValueChanged("x");
            {
                QMutexLocker lock(&mutex);
                QDeadlineTimer bound(5000);
                // Waits until the handler is running before removal is attempted.
                while (!entered && changed.wait(&mutex, bound)) {}
                if (!entered)
                    abandonTest("the handler did not start; it still may, on this test's locals");
                // Set before removal begins; the handler cannot act on it until the lock is
                // released at the end of this block, so it may still be running when
                // removeValueChanged is entered.
                removeCalled = true;
                changed.wakeAll();
            }
            // Must not return until the running handler has finished.
            characteristic->removeValueChanged(token);
            QMutexLocker lock(&mutex);
            // Leaving now would free the locals that the running handler still uses.
            if (!finished)
                abandonTest("removal returned while the handler was still running");
        }
    }

    void aHandlerMayRemoveItselfWithoutDeadlock()
    {
        auto characteristic = std::make_shared<FakeCharacteristic>();
        QAtomicInt calls;
        // Kept on the heap so the handler can read its own token, which exists only after
        // addValueChanged has returned.
        auto token = std::make_shared<platform::EventToken>(0);
        *token = characteristic->addValueChanged([&, token](platform::GattCharacteristic &sender, auto &) {
            calls.ref();
            // Removing itself from within its own delivery must not wait for that delivery to
            // finish, or the event thread would wait on itself.
            sender.removeValueChanged(*token);
        });
        QAtomicInt after;
        characteristic->addValueChanged([&](auto &, auto &) { after.ref(); });
        characteristic->reportValueChanged("1");
        characteristic->reportValueChanged("2");
        // The second handler hears both reports, while the self-removing one is called only for
        // the first.
        QTRY_COMPARE(after.loadAcquire(), 2);
        QCOMPARE(calls.loadAcquire(), 1);
    }

    void aHandlerRemovedEarlierInTheSameDeliveryIsNotCalled()
    {
        auto characteristic = std::make_shared<FakeCharacteristic>();
        auto later = std::make_shared<platform::EventToken>(0);
        QAtomicInt firstCalls, laterCalls;
        // Tokens grow, so the first registration is called first.
        characteristic->addValueChanged([&, later](platform::GattCharacteristic &sender, auto &) {
            firstCalls.ref();
            // Removal reaches even a handler already due in this same delivery, so later is
            // skipped for report 1 as well as report 2.
            sender.removeValueChanged(*later);
        });
        *later = characteristic->addValueChanged([&](auto &, auto &) { laterCalls.ref(); });
        characteristic->reportValueChanged("1");
        characteristic->reportValueChanged("2");
        QTRY_COMPARE(firstCalls.loadAcquire(), 2);
        QCOMPARE(laterCalls.loadAcquire(), 0);
    }

    void handlersQueuedAtShutdownRunAndMayRemoveHandlers_data()
    {
        // Either the first handler removes itself, or it removes the second handler before that
        // one's turn.
        QTest::addColumn<bool>("removesItself");
        QTest::newRow("a handler removes itself") << true;
        QTest::newRow("a handler removes the next one") << false;
    }
    void handlersQueuedAtShutdownRunAndMayRemoveHandlers()
    {
        QFETCH(bool, removesItself);
        // Several rounds, because the queued handler may get its turn before or after the layer
        // has started to stop its thread.
        for (int round = 0; round < 10; ++round) {
            // Everything the threads touch is shared, never a local of this function.
            struct Round
            {
                // Raised by the fake backend's destructor once the layer lets go of the backend,
                // which opens the gate on the event thread while uninitialize() is under way.
                CrossThreadFlag backendReleased;
                CrossThreadFlag uninitialized;
                // Held in shared state so the handler can read them; next is set before any report
                // is made.
                platform::EventToken first = 0;
                platform::EventToken next = 0;
                QAtomicInt firstCalls, nextCalls, calledOffTheEventThread;
            };
            auto shared = std::make_shared<Round>();
            auto backend = std::make_shared<FakeBackend>();
            backend->onDestroyed = [shared] { shared->backendReleased.raise(); };
            platform::installBackend(std::move(backend));

            auto characteristic = std::make_shared<FakeCharacteristic>();
            shared->first = characteristic->addValueChanged([shared, removesItself](platform::GattCharacteristic &sender,
                                                                                    auto &) {
                shared->firstCalls.ref();
                if (!platform::isEventThread())
                    shared->calledOffTheEventThread.ref();
                // Runs while the layer is shutting down, so this removal must not deadlock against
                // uninitialize().
                sender.removeValueChanged(removesItself ? shared->first : shared->next);
            });
            shared->next = characteristic->addValueChanged([shared](auto &, auto &) { shared->nextCalls.ref(); });

            // Hold the event thread until uninitialize() is under way, with the notification
            // queued behind.
            platform::postEvent([shared] { shared->backendReleased.wait(10000); });
            // Queued behind the gate, so it is delivered only once uninitialize() has begun.
            characteristic->reportValueChanged("queued");
            // uninitialize() runs on its own thread so the test thread can bound the wait for it.
            std::thread stopper([shared] {
                platform::uninitialize();
                shared->uninitialized.raise();
            });
            if (!shared->uninitialized.wait(20000))
                abandonTest("uninitialize() did not return: a handler queued before it deadlocked");
            stopper.join();

            // The queued handler still runs, once and on the event thread; the second one runs
            // only if the first removed itself rather than it.
            QCOMPARE(shared->firstCalls.loadAcquire(), 1);
            QCOMPARE(shared->calledOffTheEventThread.loadAcquire(), 0);
            QCOMPARE(shared->nextCalls.loadAcquire(), removesItself ? 1 : 0);
            // Brings the layer back for the next round and for cleanup.
            QVERIFY(platform::initialize());
        }
    }

    void eventsOfAReleasedHandleAreDropped()
    {
        auto characteristic = std::make_shared<FakeCharacteristic>();
        QAtomicInt calls;
        characteristic->addValueChanged([&](auto &, auto &) { calls.ref(); });
        // Block the event thread so the report is still queued when the handle goes.
        QMutex gate;
        // Held by the test thread, so the posted handler blocks on it and the report stays queued.
        gate.lock();
        platform::postEvent([&] { QMutexLocker wait(&gate); });
        characteristic->reportValueChanged("lost");
        // The handle is released while its report waits; the report must be dropped rather than
        // delivered.
        characteristic.reset();
        gate.unlock();
        QAtomicInt drained;
        // Runs after the queued report, so once it has run, calls is final.
        platform::postEvent([&] { drained.ref(); });
        QTRY_COMPARE(drained.loadAcquire(), 1);
        QCOMPARE(calls.loadAcquire(), 0);
    }

    void addressesWiderThan48BitsNeverReachTheBackend()
    {
        auto fake = std::make_shared<FakeBackend>();
        platform::installBackend(fake);
        // 0x1000000000000 is 2^48, one above the widest 48-bit value, so it is refused before the
        // backend is asked; 0xFFFFFFFFFFFF is the widest value that fits and does reach the
        // backend, which answers null.
        QVERIFY(!platform::BluetoothLEDevice::fromBluetoothAddress(Q_UINT64_C(0x1000000000000)));
        QCOMPARE(fake->deviceRequests.load(), 0);
        QVERIFY(!platform::BluetoothLEDevice::fromBluetoothAddress(Q_UINT64_C(0xFFFFFFFFFFFF)));
        QCOMPARE(fake->deviceRequests.load(), 1);
    }

    void uuidAndPropertyTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Upper-case input comes back lower-case and in braces.
        QTest::newRow("uuid braced lower case")
            << platform::uuidText(QUuid(QStringLiteral("8EC90001-F315-4F60-9FB8-838830DAEA50")))
            << QStringLiteral("{8ec90001-f315-4f60-9fb8-838830daea50}");
        QTest::newRow("true") << platform::propertyText(true) << QStringLiteral("true");
        QTest::newRow("false") << platform::propertyText(false) << QStringLiteral("false");
        QTest::newRow("negative number") << platform::propertyText(-58) << QStringLiteral("-58");
        QTest::newRow("string") << platform::propertyText(QStringLiteral("c0:ff:ee:00:00:10"))
                                << QStringLiteral("c0:ff:ee:00:00:10");
        // A value-less QVariant yields a null QString.
        QTest::newRow("no value") << platform::propertyText(QVariant()) << QString();
    }
    void uuidAndPropertyTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }
};

QTEST_GUILESS_MAIN(PlatformEventsTest)
#include "tst_platformevents.moc"
