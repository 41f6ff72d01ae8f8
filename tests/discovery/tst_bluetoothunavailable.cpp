// A machine without usable Bluetooth, with the platform's default backend: the window says
// so and everything else in it keeps working.
#include "modalanswerer.h"
#include "windowprobe.h"

#include "app/bluetoothsettingslauncher.h"
#include "platform/platform.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <memory>

class TestBluetoothUnavailable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void theWindowSaysSoAndKeepsWorking();
};

void TestBluetoothUnavailable::initTestCase()
{
    // The window hides when exit is clicked. Without this setting the application could quit then,
    // before isVisible is checked at the end.
    QApplication::setQuitOnLastWindowClosed(false);
    // No backend is installed here, so the platform's default runs, and initialize must still
    // succeed on this machine.
    QVERIFY(platform::initialize());
}

void TestBluetoothUnavailable::cleanupTestCase()
{
    // Puts back the launcher's real environment, so the fake installed below does not outlive this
    // test.
    BluetoothSettingsLauncher::resetDefaultEnvironment();
    platform::uninitialize();
}

void TestBluetoothUnavailable::theWindowSaysSoAndKeepsWorking()
{
    auto window = std::make_unique<VxFirmwareUpdateGui>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *message = window->findChild<QLabel *>(QStringLiteral("messageLabel"));
    // A stack that is absent may take its bounded time to say so.
    QTRY_COMPARE_WITH_TIMEOUT(message->text(), QStringLiteral("Bluetooth is not available."), 30000);
    QVERIFY(VxFirmwareUpdateGuiProbe(*window).deviceList().isEmpty());
    QVERIFY(window->findChild<QPushButton *>(QStringLiteral("upgradeButton"))->isEnabled());

    QStringList starts;
    BluetoothSettingsLauncher::Environment fake;
    // Only blueman-manager is found and the desktop reports XFCE. The launcher must therefore
    // start that one path, and starts records each path it tries.
    fake.findProgram = [](const QString &program) {
        return program == QLatin1String("blueman-manager") ? QStringLiteral("/fake/bin/blueman-manager") : QString();
    };
    fake.startDetached = [&starts](const QString &path, const QStringList &) {
        starts << path;
        return true;
    };
    fake.currentDesktop = QStringLiteral("XFCE");
    BluetoothSettingsLauncher::setDefaultEnvironment(fake);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("pairingButton")), Qt::LeftButton);
    QCOMPARE(starts, QStringList{QStringLiteral("/fake/bin/blueman-manager")});
    // Opening the Bluetooth settings leaves the availability message as it was.
    QCOMPARE(message->text(), QStringLiteral("Bluetooth is not available."));

    // The answerer would answer No to a question box. sawBox staying false shows that exit asks
    // nothing before the window hides.
    ModalAnswerer answerer(QMessageBox::No);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("exitButton")), Qt::LeftButton);
    QVERIFY(!answerer.sawBox());
    QVERIFY(!window->isVisible());
}

QTEST_MAIN(TestBluetoothUnavailable)
#include "tst_bluetoothunavailable.moc"
