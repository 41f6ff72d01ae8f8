// The whole update in the real window against the virtual pen over a radio-like link, with
// the workflow's own timings: the seven-second first look, one-second ticks and the eight
// finishing steps. Each run takes tens of seconds, so there are few.
#include "modalanswerer.h"

#include "app/vxfirmwareupdategui.h"
#include "bootloader/securedfucodes.h"
#include "initpacket.h"
#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const QString scanning = QStringLiteral("Scan devices...");
const QString uploading = QStringLiteral("Upload firmware to device...");
const QString updating = QStringLiteral("Updating firmware...");
const QString succeeded = QStringLiteral("Firmware update succeeded.");
const QString failed = QStringLiteral("Firmware update failed.");

// Bounds for the waits, far above what each step takes on a loaded machine.
constexpr int switchBoundMs = 30000;    // the first tick comes after 7 s
constexpr int transferBoundMs = 90000; // some 64 KiB at a few packets per connection event
constexpr int finishingBoundMs = 30000; // eight steps of one second

// A connection interval of 15 ms with a few packets in each event and answers a few
// milliseconds late; the pen restarts and is heard with a signal strength a little later.
virtualpen::PenConfig radioLikePen()
{
    virtualpen::PenConfig config;
    config.link.connectionIntervalMs = 15;
    config.link.packetsPerEvent = 6;
    config.link.answerLatencyMs = 4;
    config.link.writeResponseLatencyMs = 4;
    config.restartDelayMs = 300;
    config.rssiDelayMs = 1200;
    return config;
}

} // namespace

class TestUpdateWorkflow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void oneClickUpdatesThePen();
    void aFailedTransferIsRedoneByTheNextClick();

private:
    void openWindow();
    enum class CloseOutcome { Asked, ClosedAtOnce, Neither };
    // Clicks Close and answers No to any question. A window closed without asking is shown
    // again, so the run goes on either way.
    CloseOutcome clickClose();
    // The version the embedded package carries, which the pen runs after the update.
    quint32 packageVersion() const;

    QPushButton *updateButton() const { return window->findChild<QPushButton *>(QStringLiteral("upgradeButton")); }
    QPushButton *closeButton() const { return window->findChild<QPushButton *>(QStringLiteral("exitButton")); }
    QProgressBar *progressBar() const { return window->findChild<QProgressBar *>(QStringLiteral("progressBar")); }
    QString message() const { return window->findChild<QLabel *>(QStringLiteral("messageLabel"))->text(); }

    std::shared_ptr<virtualpen::VirtualPen> pen;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestUpdateWorkflow::initTestCase()
{
    // Closing the window must not post a quit that would end the test's event loops.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestUpdateWorkflow::init()
{
    pen = std::make_shared<virtualpen::VirtualPen>(radioLikePen());
    pen->powerOn();
    platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
    QVERIFY(platform::initialize());
}

void TestUpdateWorkflow::cleanup()
{
    window.reset();
    platform::uninitialize();
    pen.reset();
}

void TestUpdateWorkflow::openWindow()
{
    window = std::make_unique<VxFirmwareUpdateGui>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

TestUpdateWorkflow::CloseOutcome TestUpdateWorkflow::clickClose()
{
    ModalAnswerer answerer(QMessageBox::No);
    QTest::mouseClick(closeButton(), Qt::LeftButton);
    if (answerer.sawBox())
        return window->isVisible() && answerer.boxesSeen() == 1 ? CloseOutcome::Asked : CloseOutcome::Neither;
    if (window->isVisible())
        return CloseOutcome::Neither;
    window->show();
    return CloseOutcome::ClosedAtOnce;
}

quint32 TestUpdateWorkflow::packageVersion() const
{
    QFile file(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/Nibox-Ori.dat"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const std::optional<vxdfu::InitPacket> initPacket = vxdfu::InitPacket::decode(file.readAll());
    return initPacket ? initPacket->firmwareVersion : 0;
}

void TestUpdateWorkflow::oneClickUpdatesThePen()
{
    openWindow();
    const quint32 newVersion = packageVersion();
    QVERIFY(newVersion >= 99);
    QCOMPARE(pen->firmwareVersion(), quint16(80));
    QCOMPARE(clickClose(), CloseOutcome::ClosedAtOnce); // Idle

    QSignalSpy barValues(progressBar(), &QProgressBar::valueChanged);
    QElapsedTimer sinceClick;
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    sinceClick.start();
    QCOMPARE(message(), scanning);
    QVERIFY(!updateButton()->isEnabled());
    QCOMPARE(clickClose(), CloseOutcome::Asked); // Scanning

    // The first tick reads the version and orders the pen into its bootloader.
    QTRY_COMPARE_WITH_TIMEOUT(pen->mode(), virtualpen::PenMode::Bootloader, switchBoundMs);
    QVERIFY2(sinceClick.elapsed() >= 6900, qPrintable(QString::number(sinceClick.elapsed())));
    const QVector<virtualpen::ReceivedWrite> switchWrites = pen->receivedWrites();
    QCOMPARE(switchWrites.size(), 1);
    QCOMPARE(switchWrites.first().characteristic, virtualpen::uuids::penCommand());
    QCOMPARE(switchWrites.first().bytes, QByteArray(1, '\0'));
    QCOMPARE(switchWrites.first().type, virtualpen::WriteType::WithoutResponse);
    // Heard with a signal strength only after the next tick: the window waits for it.
    QCOMPARE(message(), scanning);
    QCOMPARE(clickClose(), CloseOutcome::Asked); // Bootloader wait

    QTRY_COMPARE_WITH_TIMEOUT(message(), uploading, switchBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(progressBar()->value() > 0, transferBoundMs);
    QCOMPARE(clickClose(), CloseOutcome::Asked); // Transferring

    QTRY_COMPARE_WITH_TIMEOUT(message(), updating, transferBoundMs);
    QElapsedTimer sinceCompletion;
    sinceCompletion.start();
    QCOMPARE(progressBar()->value(), 101);
    QVERIFY(!updateButton()->isEnabled());
    QCOMPARE(clickClose(), CloseOutcome::Asked); // Finishing

    QTRY_COMPARE_WITH_TIMEOUT(message(), succeeded, finishingBoundMs);
    QVERIFY2(sinceCompletion.elapsed() >= 6500, qPrintable(QString::number(sinceCompletion.elapsed())));
    QCOMPARE(progressBar()->value(), 108);
    QVERIFY(updateButton()->isHidden());
    QCOMPARE(closeButton()->text(), QStringLiteral("Done"));

    // The bar moved with the transfer, never back, then stepped from 100 to 108.
    QVector<int> values;
    for (const QList<QVariant> &change : qAsConst(barValues))
        values << change.first().toInt();
    QVERIFY2(values.size() > 50, qPrintable(QString::number(values.size())));
    for (int i = 1; i < values.size(); ++i)
        QVERIFY2(values.at(i) > values.at(i - 1), qPrintable(QStringLiteral("step %1").arg(i)));
    QCOMPARE(values.mid(values.size() - 9), (QVector<int>{100, 101, 102, 103, 104, 105, 106, 107, 108}));

    // The pen restarts into the package's firmware.
    QTRY_COMPARE_WITH_TIMEOUT(pen->mode(), virtualpen::PenMode::Application, switchBoundMs);
    QCOMPARE(pen->firmwareVersion(), quint16(newVersion));
    QCOMPARE(clickClose(), CloseOutcome::ClosedAtOnce); // Done

    // A new run of the utility finds it current and leaves it alone.
    window.reset();
    pen->clearReceivedWrites();
    openWindow();
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(message(), QStringLiteral("The firmware version is latest."), switchBoundMs);
    QVERIFY(updateButton()->isEnabled());
    QCOMPARE(progressBar()->value(), 0);
    QCOMPARE(pen->mode(), virtualpen::PenMode::Application);
    QVERIFY(pen->receivedWrites().isEmpty());
}

void TestUpdateWorkflow::aFailedTransferIsRedoneByTheNextClick()
{
    openWindow();
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(message(), uploading, 2 * switchBoundMs);

    // Part way through the image the bootloader starts refusing every Execute.
    QTRY_VERIFY_WITH_TIMEOUT(progressBar()->value() >= 30, transferBoundMs);
    virtualpen::FaultPlan refuseExecute;
    refuseExecute.forcedResultOpcode = quint8(virtualpen::securedfu::Opcode::Execute);
    refuseExecute.forcedResult = quint8(virtualpen::securedfu::Result::OperationFailed);
    pen->setFaults(refuseExecute);

    QTRY_COMPARE_WITH_TIMEOUT(message(), failed, transferBoundMs);
    const int stoppedAt = progressBar()->value();
    QVERIFY2(stoppedAt >= 30 && stoppedAt < 100, qPrintable(QString::number(stoppedAt)));
    QVERIFY(updateButton()->isEnabled());
    QCOMPARE(pen->mode(), virtualpen::PenMode::Bootloader);
    QCOMPARE(clickClose(), CloseOutcome::ClosedAtOnce); // Idle again

    // The bootloader still advertises; the next click goes straight to a new transfer, on the
    // worker thread that the first one started.
    pen->setFaults({});
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    QCOMPARE(message(), scanning);
    QCOMPARE(progressBar()->value(), stoppedAt);
    QTRY_COMPARE_WITH_TIMEOUT(message(), uploading, switchBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(message(), updating, transferBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(message(), succeeded, finishingBoundMs);
    QCOMPARE(progressBar()->value(), 108);
    QVERIFY(updateButton()->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(pen->mode(), virtualpen::PenMode::Application, switchBoundMs);
    QCOMPARE(pen->firmwareVersion(), quint16(packageVersion()));
}

QTEST_MAIN(TestUpdateWorkflow)
#include "tst_updateworkflow.moc"
