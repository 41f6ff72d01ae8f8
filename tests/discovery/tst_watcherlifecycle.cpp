// The window's device watcher from construction to destruction: what it asks the platform
// for, when it stops it, and when it tells the user that Bluetooth is not there.
#include "scriptedbackend.h"
#include "windowprobe.h"

#include "discovery/endpointwatcher.h"
#include "platform/deviceproperties.h"
#include "platform/platform.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

// A step the scripted watcher takes before the check. StoppedByOthers calls stop on the watcher
// directly, so that stop does not count as the window's.
enum class Before { Nothing, EnumerationCompleted, Aborted, StoppedByOthers, AddedOther, AddedPen };

const QString unavailable = QStringLiteral("Bluetooth is not available.");

// The added reports carry no properties. AddedPen uses the exact pen name, so it gets a record;
// AddedOther uses a name that gets none.
void bring(ScriptedWatcher &watcher, Before what)
{
    switch (what) {
    case Before::Nothing:
        break;
    case Before::EnumerationCompleted:
        watcher.reportEnumerationCompleted();
        break;
    case Before::Aborted:
        watcher.reportAborted();
        break;
    case Before::StoppedByOthers:
        watcher.stop();
        break;
    case Before::AddedOther:
        watcher.reportAdded({QStringLiteral("x"), QStringLiteral("Headset"), true, {}});
        break;
    case Before::AddedPen:
        watcher.reportAdded({QStringLiteral("pen"), QStringLiteral("VX Zaro Pen"), true, {}});
        break;
    }
}

} // namespace

Q_DECLARE_METATYPE(Before)
Q_DECLARE_METATYPE(platform::DeviceWatcherStatus)

class TestWatcherLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void theWindowWatchesBluetoothLeEndpoints();
    void destructionStopsOnlyARunningWatcher_data();
    void destructionStopsOnlyARunningWatcher();
    void aWatcherThatNeverGetsGoingIsReported_data();
    void aWatcherThatNeverGetsGoingIsReported();

private:
    QString message() const { return window->findChild<QLabel *>(QStringLiteral("messageLabel"))->text(); }
    void buildWindow()
    {
        window = std::make_unique<VxFirmwareUpdateGui>();
        // Messages from the watcher's thread arrive as queued calls; let any due one through.
        QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    }

    std::shared_ptr<ScriptedBackend> backend;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestWatcherLifecycle::init()
{
    backend = std::make_shared<ScriptedBackend>();
    platform::installBackend(backend);
    QVERIFY(platform::initialize());
}

void TestWatcherLifecycle::cleanup()
{
    window.reset();
    platform::uninitialize();
    backend.reset();
}

// Pins the exact request: one watcher, this selector text and its length, the three properties in
// this order, and the kind both by name and by its integer value.
void TestWatcherLifecycle::theWindowWatchesBluetoothLeEndpoints()
{
    buildWindow();
    QCOMPARE(backend->watchersCreated, 1);
    QCOMPARE(backend->selector,
             QStringLiteral("(System.Devices.Aep.ProtocolId:=\"{bb7bb05e-5972-42b5-94fc-76eaa7084d49}\")"));
    QCOMPARE(backend->selector.size(), 73);
    QCOMPARE(backend->properties,
             (QStringList{QStringLiteral("System.Devices.Aep.DeviceAddress"),
                          QStringLiteral("System.Devices.Aep.SignalStrength"),
                          QStringLiteral("System.Devices.Aep.IsPaired")}));
    QCOMPARE(backend->kind, platform::DeviceInformationKind::AssociationEndpoint);
    QCOMPARE(int(backend->kind), 5);

    const std::shared_ptr<ScriptedWatcher> watcher = backend->watcher.lock();
    QVERIFY(watcher);
    // The window starts its watcher once and shows no message while the watcher runs.
    QCOMPARE(watcher->startCalls.load(), 1);
    QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Started);
    QVERIFY(message().isEmpty());
}

// stopsByTheWindow is 1 when the watcher is still Started or EnumerationCompleted at close. It is
// 0 when the watcher has already aborted or been stopped by someone else.
void TestWatcherLifecycle::destructionStopsOnlyARunningWatcher_data()
{
    QTest::addColumn<Before>("before");
    QTest::addColumn<platform::DeviceWatcherStatus>("statusAtClose");
    QTest::addColumn<int>("stopsByTheWindow");

    QTest::newRow("closed during the first enumeration")
        << Before::Nothing << platform::DeviceWatcherStatus::Started << 1;
    QTest::newRow("closed after the enumeration")
        << Before::EnumerationCompleted << platform::DeviceWatcherStatus::EnumerationCompleted << 1;
    QTest::newRow("aborted on its own") << Before::Aborted << platform::DeviceWatcherStatus::Aborted << 0;
    QTest::newRow("stopped by someone else")
        << Before::StoppedByOthers << platform::DeviceWatcherStatus::Stopped << 0;
}

void TestWatcherLifecycle::destructionStopsOnlyARunningWatcher()
{
    QFETCH(Before, before);
    QFETCH(platform::DeviceWatcherStatus, statusAtClose);
    QFETCH(int, stopsByTheWindow);

    buildWindow();
    std::shared_ptr<ScriptedWatcher> watcher = backend->watcher.lock();
    QVERIFY(watcher);
    bring(*watcher, before);
    QVERIFY(waitForPlatformEvents());
    QCOMPARE(watcher->status(), statusAtClose);
    // Counting starts here, so a stop made by Before::StoppedByOthers is not charged to the
    // window.
    const int stopsBefore = watcher->stopCalls;

    window.reset();
    QCOMPARE(watcher->stopCalls - stopsBefore, stopsByTheWindow);
    // Whether or not the window stopped it, the watcher ends up in neither running state.
    QVERIFY(watcher->status() != platform::DeviceWatcherStatus::Started);
    QVERIFY(watcher->status() != platform::DeviceWatcherStatus::EnumerationCompleted);
    // The window kept no reference.
    QCOMPARE(watcher.use_count(), 1L);
    // Events still queued for the watcher find no handler of the window's.
    QVERIFY(waitForPlatformEvents());
}

// A refused start, or an abort before any report, shows the message. An abort after the
// enumeration completes, or after any added report (even a non-pen one), does not.
void TestWatcherLifecycle::aWatcherThatNeverGetsGoingIsReported_data()
{
    QTest::addColumn<bool>("refuseStart");
    QTest::addColumn<QVector<Before>>("events");
    QTest::addColumn<bool>("expectMessage");

    QTest::newRow("start refused") << true << QVector<Before>() << true;
    QTest::newRow("aborted before any report") << false << QVector<Before>{Before::Aborted} << true;
    QTest::newRow("aborted after the enumeration")
        << false << QVector<Before>{Before::EnumerationCompleted, Before::Aborted} << false;
    QTest::newRow("aborted after reporting another device")
        << false << QVector<Before>{Before::AddedOther, Before::Aborted} << false;
    QTest::newRow("aborted after reporting the pen")
        << false << QVector<Before>{Before::AddedPen, Before::Aborted} << false;
    QTest::newRow("running") << false << QVector<Before>{Before::EnumerationCompleted} << false;
}

void TestWatcherLifecycle::aWatcherThatNeverGetsGoingIsReported()
{
    QFETCH(bool, refuseStart);
    QFETCH(QVector<Before>, events);
    QFETCH(bool, expectMessage);

    backend->refuseStart = refuseStart;
    buildWindow();
    {
        const std::shared_ptr<ScriptedWatcher> watcher = backend->watcher.lock();
        QVERIFY(watcher);
        for (Before event : events)
            bring(*watcher, event);
    }
    QVERIFY(waitForPlatformEvents());
    // Delivers the window's queued calls from the abort before the label is read.
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    QCOMPARE(message(), expectMessage ? unavailable : QString());

    // Nothing else changes: the table keeps what it got, the buttons work as ever.
    const bool penReported = events.contains(Before::AddedPen);
    // Only AddedPen yields a record, and a later abort does not empty the table.
    QCOMPARE(VxFirmwareUpdateGuiProbe(*window).deviceList().size(), penReported ? 1 : 0);
    // All three buttons stay enabled in every row, whether or not the message is shown.
    for (const char *name : {"pairingButton", "upgradeButton", "exitButton"})
        QVERIFY(window->findChild<QPushButton *>(QLatin1String(name))->isEnabled());
}

QTEST_MAIN(TestWatcherLifecycle)
#include "tst_watcherlifecycle.moc"
