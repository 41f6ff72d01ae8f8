// The layer's teardown as main() runs it: the application object is gone before
// uninitialize(), and Qt then delivers no event at all to any thread.
#include "crossthreadflag.h"

#include "platform/platform.h"

#include <QCoreApplication>
#include <QtTest>

#include <memory>
#include <thread>

class PlatformShutdownTest : public QObject
{
    Q_OBJECT

private slots:
    void uninitializeReturnsOnceTheApplicationObjectHasGone()
    {
        QVERIFY(platform::initialize());
        auto ran = std::make_shared<CrossThreadFlag>();
        {
            int argc = 1;
            char name[] = "tst_platformshutdown";
            char *argv[] = {name, nullptr};
            QCoreApplication application(argc, argv);
            QVERIFY(platform::postEvent([ran] { ran->raise(); }));
            QVERIFY(ran->wait(10000));
        }
        auto returned = std::make_shared<CrossThreadFlag>();
        std::thread stopper([returned] {
            platform::uninitialize();
            returned->raise();
        });
        if (!returned->wait(30000))
            abandonTest("uninitialize() waits for an event thread that can no longer be reached");
        stopper.join();
        QVERIFY(!platform::isInitialized());
        QVERIFY(!platform::postEvent([] {}));
    }
};

QTEST_APPLESS_MAIN(PlatformShutdownTest)
#include "tst_platformshutdown.moc"
