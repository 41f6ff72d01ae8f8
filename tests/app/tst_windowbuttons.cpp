/*
 * Drives the firmware-update main window through its buttons, after installing an in-process
 * virtual pen backend so the platform layer behaves the same on any machine. Each test gets a
 * fresh, shown window from init. Cleanup destroys it and restores the Bluetooth launcher's default
 * environment. The close tests set the Update button's hidden and enabled state, let a
 * ModalAnswerer reply to any message box, and check whether the window stayed visible. The pairing
 * tests swap in a fake launcher environment that records each start, then check those starts and
 * the message line; other tests pin down the window's meta-object, member order and resource
 * registration.
 */
#include "app/bluetoothsettingslauncher.h"
#include "app/vxfirmwareupdategui.h"
#include "modalanswerer.h"
#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/virtualpen.h"
#include "windowprobe.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace {

// How the close test asks the window to go away: a click on its Close button, or a direct close()
// standing in for the title bar.
enum class CloseTrigger { CloseButton, WindowFrame };

// Prefix that the fake findProgram gives every installed program, so an expected start line reads
// as this prefix plus the program name and its arguments.
const QString fakeBin = QStringLiteral("/fake/bin/");

} // namespace

// Registered so both types can serve as QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(CloseTrigger)
Q_DECLARE_METATYPE(QMessageBox::StandardButton)

class TestWindowButtons : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void metaObjectListsTheSlotsInOrder();
    void membersFollowTheDeclarationOrder();
    void theWindowRegistersThePackageForItsLifetime();
    void close_data();
    void close();
    void pairing_data();
    void pairing();

private:
    // Searches all of the window's descendants by object name and returns null when nothing
    // matches; callers dereference the result directly.
    QPushButton *button(const char *name) const
    {
        return window->findChild<QPushButton *>(QLatin1String(name));
    }
    QLabel *messageLabel() const { return window->findChild<QLabel *>(QStringLiteral("messageLabel")); }

    // Set only when platform::initialize succeeds, so cleanupTestCase tears down only what came
    // up.
    bool platformUp = false;
    // Rebuilt for each test function by init and destroyed by cleanup; some tests reset and
    // rebuild it themselves in between.
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestWindowButtons::initTestCase()
{
    // Bluetooth works and no pen is on, whatever this machine has: only the buttons under
    // test change the message line.
    platform::installBackend(
        std::make_shared<virtualpen::InProcessBackend>(std::make_shared<virtualpen::VirtualPen>()));
    platformUp = platform::initialize();
    // Closing the window must not post a quit that would end the next test's event loops.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestWindowButtons::init()
{
    window = std::make_unique<VxFirmwareUpdateGui>();
    window->show();
    // Clicks and visibility checks act on a mapped window only after exposure; QVERIFY ends the
    // test if exposure never comes within the default timeout.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestWindowButtons::cleanup()
{
    // The window goes first, then the launcher's default environment is restored, so a fake
    // installed by a pairing row cannot reach later tests.
    window.reset();
    BluetoothSettingsLauncher::resetDefaultEnvironment();
}

void TestWindowButtons::cleanupTestCase()
{
    if (platformUp)
        platform::uninitialize();
}

void TestWindowButtons::theWindowRegistersThePackageForItsLifetime()
{
    const QString initPacket = QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/Nibox-Ori.dat");
    // The init packet is read through the Qt resource system; a size of 135 bytes shows the
    // resource resolves while a window exists.
    QCOMPARE(QFileInfo(initPacket).size(), 135);
    // Registration is shared with the program's own: the window's destruction takes the package
    // away, and the next window brings it back.
    window.reset();
    // With no window alive the resource path must not resolve, so the registration ends with the
    // window rather than with the program.
    QVERIFY(!QFileInfo::exists(initPacket));
    window = std::make_unique<VxFirmwareUpdateGui>();
    QCOMPARE(QFileInfo(initPacket).size(), 135);
}

void TestWindowButtons::metaObjectListsTheSlotsInOrder()
{
    const QMetaObject *meta = window->metaObject();
    QCOMPARE(meta->className(), "VxFirmwareUpdateGui");
    QCOMPARE(meta->superClass(), &QMainWindow::staticMetaObject);
    // Each count equal to its offset means the class adds no properties, enumerators, class infos
    // or invokable constructors of its own.
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
    QCOMPARE(meta->enumeratorCount(), meta->enumeratorOffset());
    QCOMPARE(meta->classInfoCount(), meta->classInfoOffset());
    QCOMPARE(meta->constructorCount(), 0);

    // Normalized signatures with their parameter names, in index order.
    QStringList slotSignatures;
    QList<QList<QByteArray>> parameterNames;
    // Only methods the class itself adds are walked, from methodOffset up, and every one must be a
    // private slot returning void.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        QCOMPARE(method.returnType(), int(QMetaType::Void));
        slotSignatures << QString::fromLatin1(method.methodSignature());
        parameterNames << method.parameterNames();
    }
    // Compared in index order, so reordering the slot declarations fails this test even when the
    // set of slots is unchanged.
    QCOMPARE(slotSignatures, (QStringList{QStringLiteral("on_upgradeButton_clicked()"),
                                          QStringLiteral("on_exitButton_clicked()"),
                                          QStringLiteral("on_pairingButton_clicked()"),
                                          QStringLiteral("on_dfu_uploadProgress(float)"),
                                          QStringLiteral("on_dfu_uploadComplete()"),
                                          QStringLiteral("on_dfu_updating()"),
                                          QStringLiteral("on_dfu_finished()"),
                                          QStringLiteral("on_process_device_discovery()"),
                                          QStringLiteral("handleDfuError(QString)")}));
    // Index 3 is on_dfu_uploadProgress(float), whose parameter is named value; index 8,
    // handleDfuError(QString), has an unnamed parameter, recorded as an empty name.
    QCOMPARE(parameterNames.at(3), QList<QByteArray>{QByteArrayLiteral("value")});
    QCOMPARE(parameterNames.at(8), QList<QByteArray>{QByteArray()});
}

void TestWindowButtons::membersFollowTheDeclarationOrder()
{
    // Members of one access level are laid out in declaration order.
    const QVector<QPair<QString, quintptr>> members = VxFirmwareUpdateGuiProbe(*window).membersInDeclarationOrder();
    for (int i = 1; i < members.size(); ++i) {
        // Addresses must strictly rise from one member to the next; when they do not, the failure
        // message names the two members whose addresses are out of order.
        QVERIFY2(members.at(i - 1).second < members.at(i).second,
                 qPrintable(members.at(i).first + QStringLiteral(" is declared before ") + members.at(i - 1).first));
    }
}

void TestWindowButtons::close_data()
{
    QTest::addColumn<CloseTrigger>("trigger");
    QTest::addColumn<bool>("updateHidden");
    QTest::addColumn<bool>("updateEnabled");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("expectQuestion");
    QTest::addColumn<bool>("expectClosed");

    const auto button = CloseTrigger::CloseButton;
    const auto frame = CloseTrigger::WindowFrame;
    // Only the Close button with Update shown and disabled (a scan running) asks first. A hidden
    // or enabled Update closes at once, and a frame close never asks.
    QTest::newRow("idle closes at once") << button << false << true << QMessageBox::NoButton << false << true;
    QTest::newRow("scan running, Yes closes") << button << false << false << QMessageBox::Yes << true << true;
    QTest::newRow("scan running, No stays") << button << false << false << QMessageBox::No << true << false;
    QTest::newRow("after success closes at once")
        << button << true << false << QMessageBox::NoButton << false << true;
    QTest::newRow("hidden and enabled closes at once")
        << button << true << true << QMessageBox::NoButton << false << true;
    QTest::newRow("frame close during a scan never asks")
        << frame << false << false << QMessageBox::NoButton << false << true;
}

void TestWindowButtons::close()
{
    QFETCH(CloseTrigger, trigger);
    QFETCH(bool, updateHidden);
    QFETCH(bool, updateEnabled);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, expectQuestion);
    QFETCH(bool, expectClosed);

    QPushButton *update = button("upgradeButton");
    // These two flags are the state the close logic reads, so they are set before the trigger
    // fires.
    update->setHidden(updateHidden);
    update->setEnabled(updateEnabled);

    // Armed before the trigger so it can answer any box the click opens; rows with NoButton expect
    // no box at all.
    ModalAnswerer answerer(answer);
    if (trigger == CloseTrigger::CloseButton)
        QTest::mouseClick(button("exitButton"), Qt::LeftButton);
    else
        window->close();

    QCOMPARE(answerer.sawBox(), expectQuestion);
    // Closing hides the window without destroying it, so visibility tells whether the close went
    // through.
    QCOMPARE(window->isVisible(), !expectClosed);
    // The workflow's button is left as it was, whatever the answer.
    QCOMPARE(update->isHidden(), updateHidden);
    QCOMPARE(update->isEnabled(), updateEnabled);
    if (!expectQuestion)
        return;

    // Exactly one question is asked; it is parented to the window and offers Yes and No with no
    // default button.
    QCOMPARE(answerer.boxesSeen(), 1);
    const ModalAnswerer::SeenBox &box = answerer.lastBox();
    QCOMPARE(box.parent.data(), window.get());
    QCOMPARE(box.title, QStringLiteral("Warning"));
    QCOMPARE(box.text, QStringLiteral("Are you sure you want to quit?"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
    QCOMPARE(box.defaultButton, QMessageBox::NoButton);
}

void TestWindowButtons::pairing_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<bool>("workflowRunning");
    QTest::addColumn<QStringList>("expectedStarts");
    QTest::addColumn<QString>("expectedMessage");

    const QString gnome = QStringLiteral("gnome-control-center");
    const QString kde = QStringLiteral("systemsettings");
    const QString kde5 = QStringLiteral("systemsettings5");
    const QString blueman = QStringLiteral("blueman-manager");
    const QString blueberry = QStringLiteral("blueberry");
    const QString unchanged = QStringLiteral("Scan devices...");
    // Appended only to the failure messages, after the sentence that says what went wrong.
    const QString advice = QStringLiteral(" Pair the pen with your system's Bluetooth settings.");

    QTest::newRow("nothing installed")
        << QStringList() << QStringList() << QStringLiteral("GNOME") << false << QStringList()
        << QStringLiteral("No Bluetooth settings program was found.") + advice;
    // The desktop rows encode the choice order: on KDE the KDE module wins although GNOME's panel
    // is installed, and on Cinnamon blueberry wins over blueman.
    QTest::newRow("GNOME panel") << QStringList{gnome} << QStringList() << QStringLiteral("ubuntu:GNOME") << false
                                 << QStringList{fakeBin + gnome + QStringLiteral(" bluetooth")} << unchanged;
    QTest::newRow("KDE module on KDE") << QStringList{gnome, kde} << QStringList() << QStringLiteral("KDE") << false
                                       << QStringList{fakeBin + kde + QStringLiteral(" kcm_bluetooth")} << unchanged;
    QTest::newRow("Plasma 5 program name")
        << QStringList{kde5} << QStringList() << QStringLiteral("KDE") << false
        << QStringList{fakeBin + kde5 + QStringLiteral(" kcm_bluetooth")} << unchanged;
    QTest::newRow("Cinnamon manager on Cinnamon")
        << QStringList{gnome, blueman, blueberry} << QStringList() << QStringLiteral("X-Cinnamon") << false
        << QStringList{fakeBin + blueberry} << unchanged;
    QTest::newRow("blueman on XFCE") << QStringList{gnome, blueman} << QStringList() << QStringLiteral("XFCE")
                                     << false << QStringList{fakeBin + blueman} << unchanged;
    // With no desktop known, GNOME's panel is chosen over blueman even though blueman comes first
    // in the installed list.
    QTest::newRow("unknown desktop takes list order")
        << QStringList{blueman, gnome} << QStringList() << QString() << false
        << QStringList{fakeBin + gnome + QStringLiteral(" bluetooth")} << unchanged;
    // When a start fails, the next candidate is tried, and the message stays unchanged once one
    // start succeeds.
    QTest::newRow("failed start tries the next")
        << QStringList{gnome, blueman} << QStringList{gnome} << QStringLiteral("GNOME") << false
        << QStringList{fakeBin + gnome + QStringLiteral(" bluetooth"), fakeBin + blueman} << unchanged;
    // When every start fails, the message names the last path tried, here
    // /fake/bin/blueman-manager, followed by the advice.
    QTest::newRow("every start fails")
        << QStringList{gnome, blueman} << QStringList{gnome, blueman} << QStringLiteral("GNOME") << false
        << QStringList{fakeBin + gnome + QStringLiteral(" bluetooth"), fakeBin + blueman}
        << QStringLiteral("The Bluetooth settings (%1) could not be started.").arg(fakeBin + blueman) + advice;
    QTest::newRow("while a workflow runs")
        << QStringList{gnome} << QStringList() << QStringLiteral("GNOME") << true
        << QStringList{fakeBin + gnome + QStringLiteral(" bluetooth")} << unchanged;
    // The message line keeps telling where the update stands.
    QTest::newRow("nothing installed while a workflow runs")
        << QStringList() << QStringList() << QStringLiteral("GNOME") << true << QStringList() << unchanged;
    QTest::newRow("every start fails while a workflow runs")
        << QStringList{gnome} << QStringList{gnome} << QStringLiteral("GNOME") << true
        << QStringList{fakeBin + gnome + QStringLiteral(" bluetooth")} << unchanged;
}

void TestWindowButtons::pairing()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, failing);
    QFETCH(QString, desktop);
    QFETCH(bool, workflowRunning);
    QFETCH(QStringList, expectedStarts);
    QFETCH(QString, expectedMessage);

    QStringList starts;
    BluetoothSettingsLauncher::Environment fake;
    // Finds a program only when its name is in installed, and then at fakeBin plus the name; for
    // example, blueberry becomes /fake/bin/blueberry, and anything else becomes an empty string.
    fake.findProgram = [installed](const QString &program) {
        return installed.contains(program) ? fakeBin + program : QString();
    };
    // Records each start as the path and arguments joined by spaces, and fails it when the path's
    // file name is in failing. starts is captured by reference so the test can read what the click
    // caused.
    fake.startDetached = [&starts, failing](const QString &path, const QStringList &arguments) {
        starts << (QStringList{path} + arguments).join(QLatin1Char(' '));
        return !failing.contains(QFileInfo(path).fileName());
    };
    fake.currentDesktop = desktop;
    BluetoothSettingsLauncher::setDefaultEnvironment(fake);

    // A disabled Update button stands for a running workflow; the click must leave that state as
    // it was.
    button("upgradeButton")->setEnabled(!workflowRunning);
    // A known starting text lets the rows tell an unchanged line apart from a failure message.
    messageLabel()->setText(QStringLiteral("Scan devices..."));

    // A box would mean the click waited on the user; the answerer counts any that appears.
    ModalAnswerer answerer(QMessageBox::Ok);
    QVERIFY(button("pairingButton")->isEnabled());
    QTest::mouseClick(button("pairingButton"), Qt::LeftButton);

    QCOMPARE(starts, expectedStarts);
    QCOMPARE(messageLabel()->text(), expectedMessage);
    // No path, whether it succeeds or fails, may open a box that would wait on the user.
    QVERIFY(!answerer.sawBox());
    QVERIFY(window->isVisible());
    QCOMPARE(button("upgradeButton")->isEnabled(), !workflowRunning);
}

QTEST_MAIN(TestWindowButtons)
#include "tst_windowbuttons.moc"
