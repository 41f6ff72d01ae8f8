// The workflow's steps one at a time, driven through the window's slots by name: the
// discovery tick's decisions over a prepared table, the countdown of empty ticks, the progress
// bar and the end of the finishing phase. The pen is a fake GATT device whose every request is
// logged; its watcher reports nothing, so the table is the test's alone.
#include "tests/pen/fakegattbackend.h"
#include "windowprobe.h"

#include "platform/platform.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

const QString penText = QStringLiteral("c0:ff:ee:00:00:10"); // the fake pen's address
const QString bootloaderText = QStringLiteral("c0:ff:ee:00:00:11");
const QString strangerText = QStringLiteral("dd:ee:ff:00:00:01"); // no device there
const QString scanning = QStringLiteral("Scan devices...");
const QString connectFailed = QStringLiteral("Connect to device failed.");
const QString latest = QStringLiteral("The firmware version is latest.");
const QString notFound = QStringLiteral("Device not found.");
const QString uploading = QStringLiteral("Upload firmware to device...");
const QString failed = QStringLiteral("Firmware update failed.");

DiscoveredDevice record(const QString &name, const QString &address, bool paired, const QString &signalStrength)
{
    DiscoveredDevice device;
    // Ids no watcher report could ever name.
    device.id = QStringLiteral("test:%1:%2").arg(name, address);
    device.name = name;
    device.address = address;
    device.signalStrength = signalStrength;
    device.paired = paired;
    return device;
}

DiscoveredDevice pen(const QString &address = penText)
{
    return record(QStringLiteral("VX Zaro Pen"), address, true, QString());
}

DiscoveredDevice unpairedPen()
{
    return record(QStringLiteral("VX Zaro Pen"), penText, false, QStringLiteral("-50"));
}

DiscoveredDevice bootloader(const QString &address = bootloaderText)
{
    return record(QStringLiteral("CalvoraOTA"), address, false, QStringLiteral("-62"));
}

DiscoveredDevice silentBootloader()
{
    return record(QStringLiteral("CalvoraOTA"), bootloaderText, false, QString());
}

// A PnP ID: vendor ID source, vendor ID, product ID, then the product version, little-endian.
QByteArray pnpId(quint16 version)
{
    const char bytes[] = {0x02, 0x5F, char(0xFE), 0x01, 0x00, char(version & 0xFF), char(version >> 8)};
    return QByteArray(bytes, sizeof bytes);
}

// What the pen answers a version read with; an empty value stands for a failed read.
const QByteArray readFails;

QString device(const QString &addressText)
{
    return QStringLiteral("device ") + QString(addressText).remove(QLatin1Char(':'));
}

const QString commandWrite = QStringLiteral("write s1c0 00 without response");

} // namespace

using Table = QVector<DiscoveredDevice>;
Q_DECLARE_METATYPE(Table)

class TestWorkflowSteps : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void updateClickStartsAScan();
    void discoveryTick_data();
    void discoveryTick();
    void emptyTicksCountDownToDeviceNotFound();
    void progress_data();
    void progress();
    void completionAtTheBarsEndFinishesAtOnce_data();
    void completionAtTheBarsEndFinishesAtOnce();

private:
    // A window on a fake pen with the Device Information and pen control services.
    void openWindow();
    QPushButton *updateButton() const { return window->findChild<QPushButton *>(QStringLiteral("upgradeButton")); }
    QString message() const { return window->findChild<QLabel *>(QStringLiteral("messageLabel"))->text(); }
    QProgressBar *progressBar() const { return window->findChild<QProgressBar *>(QStringLiteral("progressBar")); }
    // The devices looked up and the commands written, in order.
    QStringList contacts() const
    {
        QStringList found;
        for (const QString &request : qAsConst(backend->log)) {
            if (request.startsWith(QLatin1String("device ")) || request.startsWith(QLatin1String("write ")))
                found << request;
        }
        return found;
    }

    std::shared_ptr<FakeGattBackend> backend;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestWorkflowSteps::openWindow()
{
    backend = std::make_shared<FakeGattBackend>(QStringLiteral("dis{pnp} ctl{cmd}"));
    platform::installBackend(backend);
    QVERIFY(platform::initialize());
    window = std::make_unique<VxFirmwareUpdateGui>();
}

void TestWorkflowSteps::cleanup()
{
    // A transfer still running is awaited here, before the backend it uses goes.
    window.reset();
    if (platform::isInitialized())
        platform::uninitialize();
    backend.reset();
}

void TestWorkflowSteps::updateClickStartsAScan()
{
    openWindow();
    VxFirmwareUpdateGuiProbe probe(*window);
    const Table table{pen()};
    probe.setDeviceList(table);
    probe.setFirmwareVersion(42);
    probe.setBootloaderMode(true);
    probe.setRetryCount(-3);
    progressBar()->setValue(57);

    QTest::mouseClick(updateButton(), Qt::LeftButton);

    QCOMPARE(message(), scanning);
    QVERIFY(!updateButton()->isEnabled());
    QVERIFY(!updateButton()->isHidden());
    QCOMPARE(probe.retryCount(), 10);
    QVERIFY(!probe.bootloaderMode());
    // The click looks at nothing yet: the first tick comes seven seconds later.
    QVERIFY(backend->log.isEmpty());
    QCOMPARE(progressBar()->value(), 57);
    QCOMPARE(probe.firmwareVersion(), quint16(42));
    QCOMPARE(probe.deviceList().size(), 1);
}

void TestWorkflowSteps::discoveryTick_data()
{
    QTest::addColumn<Table>("table");
    QTest::addColumn<bool>("bootloaderMode");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("storedVersion");
    QTest::addColumn<QByteArray>("pnpValue");
    QTest::addColumn<bool>("switchWrites");
    QTest::addColumn<QString>("expectedMessage");
    QTest::addColumn<bool>("expectedUpdateEnabled");
    QTest::addColumn<bool>("expectedBootloaderMode");
    QTest::addColumn<int>("expectedRetries");
    QTest::addColumn<int>("expectedVersion");
    QTest::addColumn<QStringList>("expectedContacts");

    const QByteArray v80 = pnpId(80);
    const QStringList none;
    const QStringList query{device(penText)};
    const QStringList querySwitch{device(penText), device(penText), commandWrite};
    const QStringList transfer{device(bootloaderText)}; // the worker's, the tick asks nothing

    // Each row: the table, bootloaderMode, retryCount and firmwareVersion before the tick, the
    // pen's PnP ID value and whether its command write succeeds; then the message, Update's
    // enabled state, bootloaderMode, retryCount and firmwareVersion after it, and the requests.

    // Nothing found: another tick while any are left, then the end.
    QTest::newRow("empty table, ticks left")
        << Table() << false << 3 << 0 << v80 << true
        << scanning << false << false << 2 << 0 << none;
    QTest::newRow("empty table, no ticks left")
        << Table() << false << 0 << 0 << v80 << true
        << notFound << true << false << 0 << 0 << none;
    QTest::newRow("a negative count is none left")
        << Table() << false << -1 << 0 << v80 << true
        << notFound << true << false << -1 << 0 << none;
    QTest::newRow("an unpaired pen is ignored")
        << Table{unpairedPen()} << false << 0 << 0 << v80 << true
        << notFound << true << false << 0 << 0 << none;
    QTest::newRow("a bootloader without signal strength is ignored")
        << Table{silentBootloader()} << false << 2 << 0 << v80 << true
        << scanning << false << false << 1 << 0 << none;
    QTest::newRow("names compare with case")
        << Table{record(QStringLiteral("VX ZARO PEN"), penText, true, QString()),
                 record(QStringLiteral("calvoraota"), bootloaderText, false, QStringLiteral("-62"))}
        << false << 2 << 0 << v80 << true
        << scanning << false << false << 1 << 0 << none;

    // The pen in application mode: its version decides.
    QTest::newRow("version 80 is switched")
        << Table{pen()} << false << 4 << 0 << v80 << true
        << scanning << false << true << 4 << 80 << querySwitch;
    QTest::newRow("version 98 is switched")
        << Table{pen()} << false << 4 << 0 << pnpId(98) << true
        << scanning << false << true << 4 << 98 << querySwitch;
    QTest::newRow("version 99 is latest")
        << Table{pen()} << false << 4 << 0 << pnpId(99) << true
        << latest << true << false << 4 << 99 << query;
    QTest::newRow("version 0x0100 is latest")
        << Table{pen()} << false << 4 << 0 << pnpId(0x0100) << true
        << latest << true << false << 4 << 0x0100 << query;
    QTest::newRow("a refused switch")
        << Table{pen()} << false << 4 << 0 << v80 << false
        << connectFailed << true << false << 4 << 80 << querySwitch;
    QTest::newRow("a first query that fails")
        << Table{pen()} << false << 4 << 0 << readFails << true
        << connectFailed << true << false << 4 << 0 << query;
    QTest::newRow("a later query that fails, 80 stored: Update back silently")
        << Table{pen()} << false << 4 << 80 << readFails << true
        << scanning << true << false << 4 << 80 << query;
    QTest::newRow("a later query that fails, 99 stored")
        << Table{pen()} << false << 4 << 99 << readFails << true
        << latest << true << false << 4 << 99 << query;
    QTest::newRow("a later version below 99 replaces a stored 120")
        << Table{pen()} << false << 4 << 120 << v80 << true
        << scanning << false << true << 4 << 80 << querySwitch;
    // Read, but of no length a PnP ID has: version 0 stays, which is below 99.
    QTest::newRow("a first PnP ID of 6 bytes is switched")
        << Table{pen()} << false << 4 << 0 << v80.left(6) << true
        << scanning << false << true << 4 << 0 << querySwitch;
    QTest::newRow("a pen that vanished: no device at its address")
        << Table{pen(strangerText)} << false << 4 << 0 << v80 << true
        << connectFailed << true << false << 4 << 0 << QStringList{device(strangerText)};

    // The last match wins, also when its text is no address.
    QTest::newRow("of two pens the last is asked")
        << Table{pen(strangerText), pen()} << false << 4 << 0 << v80 << true
        << scanning << false << true << 4 << 80 << querySwitch;
    QTest::newRow("of two pens the last is asked, though it vanished")
        << Table{pen(), pen(strangerText)} << false << 4 << 0 << v80 << true
        << connectFailed << true << false << 4 << 0 << QStringList{device(strangerText)};
    QTest::newRow("an unparseable last pen is no find")
        << Table{pen(), pen(QStringLiteral("c0-ff-ee-00-00-10"))} << false << 4 << 0 << v80 << true
        << scanning << false << false << 3 << 0 << none;
    QTest::newRow("an unparseable bootloader still sets bootloaderMode")
        << Table{bootloader(QStringLiteral("not an address"))} << false << 4 << 0 << v80 << true
        << scanning << false << true << 3 << 0 << none;
    QTest::newRow("after an unparseable bootloader a pen no longer counts")
        << Table{bootloader(QString()), pen()} << false << 4 << 0 << v80 << true
        << scanning << false << true << 3 << 0 << none;
    QTest::newRow("waiting for the bootloader, the pen's record no longer counts")
        << Table{pen()} << true << 4 << 80 << v80 << true
        << scanning << false << true << 3 << 80 << none;

    // The bootloader: the transfer starts without a version query, whatever the order.
    QTest::newRow("the bootloader")
        << Table{bootloader()} << false << 4 << 0 << v80 << true
        << uploading << false << true << 4 << 0 << transfer;
    QTest::newRow("a pen, then the bootloader")
        << Table{pen(), bootloader()} << false << 4 << 0 << v80 << true
        << uploading << false << true << 4 << 0 << transfer;
    QTest::newRow("the bootloader, then a pen")
        << Table{bootloader(), pen()} << false << 4 << 0 << v80 << true
        << uploading << false << true << 4 << 0 << transfer;
    QTest::newRow("the bootloader with no ticks left")
        << Table{bootloader()} << true << 0 << 80 << v80 << true
        << uploading << false << true << 0 << 80 << transfer;
}

void TestWorkflowSteps::discoveryTick()
{
    QFETCH(Table, table);
    QFETCH(bool, bootloaderMode);
    QFETCH(int, retries);
    QFETCH(int, storedVersion);
    QFETCH(QByteArray, pnpValue);
    QFETCH(bool, switchWrites);
    QFETCH(QString, expectedMessage);
    QFETCH(bool, expectedUpdateEnabled);
    QFETCH(bool, expectedBootloaderMode);
    QFETCH(int, expectedRetries);
    QFETCH(int, expectedVersion);
    QFETCH(QStringList, expectedContacts);

    openWindow();
    const std::shared_ptr<FakeGattBackend::Characteristic> pnp = backend->characteristics.at(0);
    pnp->value = pnpValue;
    if (pnpValue.isEmpty())
        pnp->readStatus = platform::GattCommunicationStatus::ProtocolError;
    if (!switchWrites)
        backend->characteristics.at(1)->writeStatus = platform::GattCommunicationStatus::Unreachable;

    // As the Update click leaves it, then with the state of this row.
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    VxFirmwareUpdateGuiProbe probe(*window);
    probe.setDeviceList(table);
    probe.setBootloaderMode(bootloaderMode);
    probe.setRetryCount(retries);
    probe.setFirmwareVersion(quint16(storedVersion));
    progressBar()->setValue(57);

    QVERIFY(QMetaObject::invokeMethod(window.get(), "on_process_device_discovery"));

    QCOMPARE(message(), expectedMessage);
    QCOMPARE(probe.bootloaderMode(), expectedBootloaderMode);
    QCOMPARE(probe.retryCount(), expectedRetries);
    QCOMPARE(int(probe.firmwareVersion()), expectedVersion);
    // The tick reads the table, never writes it.
    QCOMPARE(probe.deviceList().size(), table.size());

    QCOMPARE(updateButton()->isEnabled(), expectedUpdateEnabled);
    if (expectedMessage != uploading) {
        QCOMPARE(progressBar()->value(), 57);
        QCOMPARE(contacts(), expectedContacts);
        return;
    }

    // The transfer starts from an empty bar; with no bootloader behind the address its
    // worker fails, and the window takes that like any failed transfer.
    QCOMPARE(progressBar()->value(), 0);
    QVERIFY(!updateButton()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(message(), failed, 10000);
    QVERIFY(updateButton()->isEnabled());
    QCOMPARE(progressBar()->value(), 0);
    QCOMPARE(contacts(), expectedContacts);
}

void TestWorkflowSteps::emptyTicksCountDownToDeviceNotFound()
{
    openWindow();
    VxFirmwareUpdateGuiProbe probe(*window);
    // Pens that do not count: unpaired, and a bootloader not yet heard with a signal strength.
    probe.setDeviceList(Table{unpairedPen(), silentBootloader()});
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    probe.setRetryCount(2);

    QVERIFY(QMetaObject::invokeMethod(window.get(), "on_process_device_discovery"));
    QCOMPARE(probe.retryCount(), 1);
    QCOMPARE(message(), scanning);
    // The next two ticks come by themselves, a second apart; the last one gives up.
    QTRY_COMPARE_WITH_TIMEOUT(probe.retryCount(), 0, 5000);
    QCOMPARE(message(), scanning);
    QTRY_COMPARE_WITH_TIMEOUT(message(), notFound, 5000);
    QVERIFY(updateButton()->isEnabled());
    QVERIFY(backend->log.isEmpty());
}

void TestWorkflowSteps::progress_data()
{
    QTest::addColumn<float>("percentage");
    QTest::addColumn<int>("expectedValue");

    QTest::newRow("0") << 0.0f << 0;
    QTest::newRow("12.7 truncates") << 12.7f << 12;
    QTest::newRow("99.9 shows as 99") << 99.9f << 99;
    QTest::newRow("100") << 100.0f << 100;
    // No percentage at all: the bar stays where it was.
    QTest::newRow("negative") << -1.0f << 33;
    QTest::newRow("above 100") << 100.5f << 33;
    QTest::newRow("huge") << 1e30f << 33;
    QTest::newRow("infinite") << std::numeric_limits<float>::infinity() << 33;
    QTest::newRow("not a number") << std::nanf("") << 33;
}

void TestWorkflowSteps::progress()
{
    QFETCH(float, percentage);
    QFETCH(int, expectedValue);

    openWindow();
    progressBar()->setValue(33);
    QVERIFY(QMetaObject::invokeMethod(window.get(), "on_dfu_uploadProgress", Q_ARG(float, percentage)));
    QCOMPARE(progressBar()->value(), expectedValue);
    QCOMPARE(message(), QString());
}

void TestWorkflowSteps::completionAtTheBarsEndFinishesAtOnce_data()
{
    QTest::addColumn<int>("barValue");
    QTest::newRow("the last step") << 107;
    // A completion signal that comes again once the bar is full.
    QTest::newRow("the bar already full") << 108;
}

void TestWorkflowSteps::completionAtTheBarsEndFinishesAtOnce()
{
    QFETCH(int, barValue);

    openWindow();
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    progressBar()->setValue(barValue);
    QVERIFY(QMetaObject::invokeMethod(window.get(), "on_dfu_uploadComplete"));

    QCOMPARE(progressBar()->value(), 108);
    QCOMPARE(message(), QStringLiteral("Firmware update succeeded."));
    QVERIFY(updateButton()->isHidden());
    QCOMPARE(window->findChild<QPushButton *>(QStringLiteral("exitButton"))->text(), QStringLiteral("Done"));
}

QTEST_MAIN(TestWorkflowSteps)
#include "tst_workflowsteps.moc"
