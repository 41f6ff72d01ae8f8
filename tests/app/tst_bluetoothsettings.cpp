#include "app/bluetoothsettingslauncher.h"
#include "app/vxfirmwareupdategui.h"
#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/virtualpen.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

// Pairing with the real lookup (PATH) and the real detached start: a stand-in settings
// program records its arguments and then blocks on a FIFO until the test releases it, so
// the test can see that the click returned while the program was still running.
class TestBluetoothSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void clickReturnsWhileTheProgramRuns();
    void lookupFollowsPath_data();
    void lookupFollowsPath();

private:
    QString path(const QString &name) const { return binDir->filePath(name); }
    void installStandIn(const QString &program, bool executable);
    void clickPairing();
    QString message() const;
    int openWriterIfReaderWaits() const;
    void releaseWaitingStandIn();
    void releaseStandIn();

    bool platformUp = false;
    QByteArray savedPath;
    QByteArray savedDesktop;
    std::unique_ptr<QTemporaryDir> binDir;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestBluetoothSettings::initTestCase()
{
    // Bluetooth works and no pen is on: only the settings program may change the message.
    platform::installBackend(
        std::make_shared<virtualpen::InProcessBackend>(std::make_shared<virtualpen::VirtualPen>()));
    platformUp = platform::initialize();
    savedPath = qgetenv("PATH");
    savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");
}

void TestBluetoothSettings::init()
{
    binDir = std::make_unique<QTemporaryDir>();
    QVERIFY(binDir->isValid());
    QVERIFY(::mkfifo(QFile::encodeName(path(QStringLiteral("release"))).constData(), 0600) == 0);
    qputenv("PATH", QFile::encodeName(binDir->path()));
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    BluetoothSettingsLauncher::resetDefaultEnvironment();
    window = std::make_unique<VxFirmwareUpdateGui>();
}

void TestBluetoothSettings::cleanup()
{
    releaseStandIn();
    window.reset();
    binDir.reset();
    qputenv("PATH", savedPath);
    qputenv("XDG_CURRENT_DESKTOP", savedDesktop);
    BluetoothSettingsLauncher::resetDefaultEnvironment();
}

void TestBluetoothSettings::cleanupTestCase()
{
    if (platformUp)
        platform::uninitialize();
}

void TestBluetoothSettings::installStandIn(const QString &program, bool executable)
{
    QFile script(path(program));
    QVERIFY(script.open(QIODevice::WriteOnly));
    const QString dir = binDir->path();
    script.write(QStringLiteral("#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" > '%1/arguments'\n"
                                "read -r line < '%1/release'\n"
                                "echo \"$line\" > '%1/finished'\n")
                     .arg(dir)
                     .toUtf8());
    script.close();
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    QVERIFY(script.setPermissions(permissions));
}

void TestBluetoothSettings::clickPairing()
{
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("pairingButton")), Qt::LeftButton);
}

QString TestBluetoothSettings::message() const
{
    return window->findChild<QLabel *>(QStringLiteral("messageLabel"))->text();
}

// A writer-only open of the FIFO succeeds only while a reader waits on it.
int TestBluetoothSettings::openWriterIfReaderWaits() const
{
    return ::open(QFile::encodeName(path(QStringLiteral("release"))).constData(), O_WRONLY | O_NONBLOCK);
}

void TestBluetoothSettings::releaseWaitingStandIn()
{
    int writer = -1;
    QTRY_VERIFY_WITH_TIMEOUT((writer = openWriterIfReaderWaits()) >= 0, 10000);
    const char line[] = "go\n";
    QCOMPARE(::write(writer, line, sizeof line - 1), ssize_t(sizeof line - 1));
    ::close(writer);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path(QStringLiteral("finished"))), 10000);
}

// Opening read-write never blocks and lets a waiting reader go; harmless when none waits.
void TestBluetoothSettings::releaseStandIn()
{
    if (!binDir)
        return;
    const int fd = ::open(QFile::encodeName(path(QStringLiteral("release"))).constData(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return;
    const char line[] = "released\n";
    const ssize_t written = ::write(fd, line, sizeof line - 1);
    Q_UNUSED(written)
    ::close(fd);
}

void TestBluetoothSettings::clickReturnsWhileTheProgramRuns()
{
    installStandIn(QStringLiteral("gnome-control-center"), true);
    clickPairing();

    QVERIFY(message().isEmpty());
    // The program still waits for its release after the click has returned: a program
    // killed by, or waited for in, the click could not be released here.
    releaseWaitingStandIn();

    QFile arguments(path(QStringLiteral("arguments")));
    QVERIFY(arguments.open(QIODevice::ReadOnly));
    QCOMPARE(arguments.readAll(), QByteArray("bluetooth\n"));
}

void TestBluetoothSettings::lookupFollowsPath_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("expectStart");
    QTest::newRow("no settings program") << QString() << false << false;
    QTest::newRow("not executable") << QStringLiteral("blueman-manager") << false << false;
    QTest::newRow("desktop-neutral manager") << QStringLiteral("blueman-manager") << true << true;
}

void TestBluetoothSettings::lookupFollowsPath()
{
    QFETCH(QString, program);
    QFETCH(bool, executable);
    QFETCH(bool, expectStart);

    if (!program.isEmpty())
        installStandIn(program, executable);
    clickPairing();

    if (expectStart) {
        QVERIFY(message().isEmpty());
        releaseWaitingStandIn();
    } else {
        QCOMPARE(message(), QStringLiteral("No Bluetooth settings program was found. "
                                           "Pair the pen with your system's Bluetooth settings."));
        QVERIFY(!QFile::exists(path(QStringLiteral("arguments"))));
    }
}

QTEST_MAIN(TestBluetoothSettings)
#include "tst_bluetoothsettings.moc"
