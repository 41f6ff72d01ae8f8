// The update as ./run shows it without a radio: the window on the BlueZ backend, against
// vx-virtual-pen on a private bus with its radio-like link. Takes about a minute.
#include "tests/bluez/privatebus.h"

#include "app/vxfirmwareupdategui.h"
#include "platform/bluez/bluezbackend.h"
#include "platform/platform.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

// Far above what each step takes on a loaded machine.
constexpr int switchBoundMs = 60000;    // the first tick comes after 7 s, the restart takes 1 s
constexpr int transferBoundMs = 180000; // some 64 KiB at four packets per 30 ms event
constexpr int finishingBoundMs = 30000; // eight steps of one second

} // namespace

class TestUpdateOverBluez : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void oneClickUpdatesThePen();

private:
    QPushButton *button(const char *name) const { return window->findChild<QPushButton *>(QLatin1String(name)); }
    QProgressBar *progressBar() const { return window->findChild<QProgressBar *>(QStringLiteral("progressBar")); }
    QString message() const { return window->findChild<QLabel *>(QStringLiteral("messageLabel"))->text(); }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<QProcess> pen;
    bool platformUp = false;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestUpdateOverBluez::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    bus = std::make_unique<PrivateBus>();
    QVERIFY2(bus->start(), qPrintable(bus->errorText()));
    pen = std::make_unique<QProcess>();
    pen->setProgram(QStringLiteral(VX_VIRTUAL_PEN));
    pen->setArguments({QStringLiteral("--bus"), bus->address(), QStringLiteral("--link"), QStringLiteral("radio")});
    pen->setStandardOutputFile(QProcess::nullDevice());
    pen->start();
    QVERIFY(pen->waitForStarted(5000));
    QDBusConnection probe = QDBusConnection::connectToBus(bus->address(), QStringLiteral("probe"));
    QTRY_VERIFY_WITH_TIMEOUT(probe.interface()->isServiceRegistered(QStringLiteral("org.bluez")), 10000);
    QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
    platform::installBackend(std::make_shared<platform::bluez::BluezBackend>(bus->address()));
    platformUp = platform::initialize();
    QVERIFY(platformUp);
}

void TestUpdateOverBluez::cleanupTestCase()
{
    window.reset();
    if (platformUp)
        platform::uninitialize();
    platform::installBackend(nullptr);
    if (pen) {
        pen->terminate();
        if (!pen->waitForFinished(5000))
            pen->kill();
        pen->waitForFinished(5000);
    }
    pen.reset();
    bus.reset();
}

void TestUpdateOverBluez::oneClickUpdatesThePen()
{
    window = std::make_unique<VxFirmwareUpdateGui>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QTest::mouseClick(button("upgradeButton"), Qt::LeftButton);
    QCOMPARE(message(), QStringLiteral("Scan devices..."));
    QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("Upload firmware to device..."), switchBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(progressBar()->value() > 0, transferBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("Updating firmware..."), transferBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("Firmware update succeeded."), finishingBoundMs);
    QCOMPARE(progressBar()->value(), 108);
    QVERIFY(button("upgradeButton")->isHidden());
    QCOMPARE(button("exitButton")->text(), QStringLiteral("Done"));

    // The pen now runs the package's firmware: a new run of the utility leaves it alone.
    window.reset();
    window = std::make_unique<VxFirmwareUpdateGui>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(button("upgradeButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("The firmware version is latest."), switchBoundMs);
    QVERIFY(button("upgradeButton")->isEnabled());
}

QTEST_MAIN(TestUpdateOverBluez)
#include "tst_updateoverbluez.moc"
