// The default backend on a machine without Bluetooth: it is the BlueZ one, and with no system
// bus, or a bus without bluetoothd, it fails at once instead of hanging the window.
#include "privatebus.h"

#include "platform/backend.h"
#include "platform/bluetoothledevice.h"
#include "platform/bluez/bluezbackend.h"
#include "platform/deviceinformation.h"
#include "platform/devicewatcher.h"
#include "platform/platform.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>

class TestBluezDefaultBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void defaultBackendIsBluez();
    void withoutBluetoothdEverythingFailsAtOnce_data();
    void withoutBluetoothdEverythingFailsAtOnce();

private:
    PrivateBus bus;
};

void TestBluezDefaultBackend::initTestCase()
{
    // Whatever this machine has, the system bus of this test is one that does not exist.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vx-test/system_bus_socket");
    QVERIFY(platform::initialize());
    QVERIFY2(bus.start(), qPrintable(bus.errorText()));
}

void TestBluezDefaultBackend::cleanupTestCase()
{
    platform::uninitialize();
}

void TestBluezDefaultBackend::defaultBackendIsBluez()
{
    QVERIFY(platform::backend());
    QCOMPARE(platform::backend()->name(), QStringLiteral("bluez"));
}

void TestBluezDefaultBackend::withoutBluetoothdEverythingFailsAtOnce_data()
{
    QTest::addColumn<bool>("busRuns");
    QTest::newRow("no system bus") << false;
    QTest::newRow("a bus without bluetoothd") << true;
}

void TestBluezDefaultBackend::withoutBluetoothdEverythingFailsAtOnce()
{
    QFETCH(bool, busRuns);
    if (busRuns)
        platform::installBackend(std::make_shared<platform::bluez::BluezBackend>(bus.address()));

    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(!platform::BluetoothLEDevice::fromBluetoothAddress(Q_UINT64_C(0xC0FFEE000010)));
    const auto watcher = platform::DeviceInformation::createWatcher(
        QString(), {}, platform::DeviceInformationKind::AssociationEndpoint);
    std::atomic<int> stopped{0};
    watcher->addStopped([&](platform::DeviceWatcher &) { ++stopped; });
    QVERIFY(!watcher->start());
    QCOMPARE(watcher->status(), platform::DeviceWatcherStatus::Aborted);
    QTRY_COMPARE(stopped.load(), 1);
    // Far below any call's bound: nothing waited for an answer that could not come.
    QVERIFY2(elapsed.elapsed() < 1000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed.elapsed())));
}

QTEST_GUILESS_MAIN(TestBluezDefaultBackend)
#include "tst_bluezdefaultbackend.moc"
