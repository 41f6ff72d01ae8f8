// The update as ./run shows it without a radio: the window on the BlueZ backend, against
// vx-virtual-pen on a private bus with its radio-like link (about a minute), and the pen's
// command-line faults ending the update as a failure, never a hang.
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

#include <algorithm>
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
    void cleanup();

    void oneClickUpdatesThePen();
    void aFaultOfThePenEndsInFailure_data();
    void aFaultOfThePenEndsInFailure();

private:
    QPushButton *button(const char *name) const { return window->findChild<QPushButton *>(QLatin1String(name)); }
    QProgressBar *progressBar() const { return window->findChild<QProgressBar *>(QStringLiteral("progressBar")); }
    QString message() const { return window->findChild<QLabel *>(QStringLiteral("messageLabel"))->text(); }

    // A private bus with the pen started with these arguments, and the platform layer on it.
    void startPen(const QStringList &arguments);
    QStringList penLines();

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<QProcess> pen;
    bool platformUp = false;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestUpdateOverBluez::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestUpdateOverBluez::startPen(const QStringList &arguments)
{
    bus = std::make_unique<PrivateBus>();
    QVERIFY2(bus->start(), qPrintable(bus->errorText()));
    pen = std::make_unique<QProcess>();
    pen->setProgram(QStringLiteral(VX_VIRTUAL_PEN));
    pen->setArguments(QStringList{QStringLiteral("--bus"), bus->address()} + arguments);
    pen->start();
    QVERIFY(pen->waitForStarted(5000));
    QDBusConnection probe = QDBusConnection::connectToBus(bus->address(), QStringLiteral("probe"));
    QTRY_VERIFY_WITH_TIMEOUT(probe.interface()->isServiceRegistered(QStringLiteral("org.bluez")), 10000);
    QDBusConnection::disconnectFromBus(QStringLiteral("probe"));
    platform::installBackend(std::make_shared<platform::bluez::BluezBackend>(bus->address()));
    platformUp = platform::initialize();
    QVERIFY(platformUp);
}

QStringList TestUpdateOverBluez::penLines()
{
    return QString::fromUtf8(pen->readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestUpdateOverBluez::cleanup()
{
    window.reset();
    if (platformUp)
        platform::uninitialize();
    platformUp = false;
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
    startPen({QStringLiteral("--link"), QStringLiteral("radio")});
    if (QTest::currentTestFailed())
        return;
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

    // The wire as the pen saw it. The packet characteristic takes only write commands (a
    // request there is refused and the update could not have succeeded); the pen sums them per
    // object, so 20-byte packets show in the counts: 135 = 6 x 20 + 15, 4096 = 204 x 20 + 16.
    const QStringList lines = penLines();
    const auto count = [&lines](const QString &text) {
        return static_cast<int>(
            std::count_if(lines.cbegin(), lines.cend(), [&text](const QString &line) { return line.contains(text); }));
    };
    QCOMPARE(count(QStringLiteral("pen command 00 (command): restart into the bootloader")), 1);
    QVERIFY(count(QStringLiteral("Create command object of 135 bytes (request)")) >= 1);
    QCOMPARE(count(QStringLiteral("Create data object of 4096 bytes (request)")), 15);
    QCOMPARE(count(QStringLiteral("Create data object of 2192 bytes (request)")), 1);
    QVERIFY(count(QStringLiteral("data, 135 bytes in 7 packets")) >= 1);
    QCOMPARE(count(QStringLiteral("data, 4096 bytes in 205 packets")), 15);
    QCOMPARE(count(QStringLiteral("data, 2192 bytes in 110 packets")), 1);
    for (const QString &line : lines) {
        if (line.contains(QLatin1String("answer:")))
            continue;
        if (line.contains(QLatin1String("Create ")) || line.contains(QLatin1String("Execute"))
            || line.contains(QLatin1String("Calculate checksum")) || line.contains(QLatin1String("Select ")))
            QVERIFY2(line.endsWith(QLatin1String("(request)")), qPrintable(line));
    }

    // The pen now runs the package's firmware: a new run of the utility leaves it alone.
    window.reset();
    window = std::make_unique<VxFirmwareUpdateGui>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(button("upgradeButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("The firmware version is latest."), switchBoundMs);
    QVERIFY(button("upgradeButton")->isEnabled());
}

void TestUpdateOverBluez::aFaultOfThePenEndsInFailure_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::newRow("never notifies") << QStringList{QStringLiteral("--never-notify")};
    QTest::newRow("link lost mid-image") << QStringList{QStringLiteral("--disconnect-at-byte"), QStringLiteral("30000")};
    QTest::newRow("Execute refused") << QStringList{QStringLiteral("--force-result"), QStringLiteral("0x04:0x0a")};
}

void TestUpdateOverBluez::aFaultOfThePenEndsInFailure()
{
    QFETCH(QStringList, fault);
    startPen(fault);
    if (QTest::currentTestFailed())
        return;
    window = std::make_unique<VxFirmwareUpdateGui>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QTest::mouseClick(button("upgradeButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("Upload firmware to device..."), switchBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("Firmware update failed."), transferBoundMs);
    QVERIFY(button("upgradeButton")->isEnabled());
    QVERIFY(progressBar()->value() < 100);
}

QTEST_MAIN(TestUpdateOverBluez)
#include "tst_updateoverbluez.moc"
