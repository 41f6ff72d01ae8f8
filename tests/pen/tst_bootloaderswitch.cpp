// The window's bootloader switch: one byte 0x00 to the pen's command characteristic, written
// without response, through the walk.
#include "fakegattbackend.h"
#include "windowprobe.h"

#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/virtualpen.h"

#include <QtTest>

#include <memory>

namespace {

constexpr quint64 penAddress = Q_UINT64_C(0xC0FFEE000010);
const QUuid penCommand(QStringLiteral("{00001524-2012-efde-1523-785feabcd123}"));

using Status = platform::GattCommunicationStatus;

} // namespace

Q_DECLARE_METATYPE(platform::GattCommunicationStatus)

class TestBootloaderSwitch : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void thePenRestartsIntoItsBootloader();
    void aPenThatNeverRestartsStillCountsAsSwitched();
    void oddPens_data();
    void oddPens();

private:
    void startWith(virtualpen::PenConfig config);

    std::unique_ptr<VxFirmwareUpdateGui> window;
    std::shared_ptr<virtualpen::VirtualPen> pen;
};

void TestBootloaderSwitch::startWith(virtualpen::PenConfig config)
{
    pen = std::make_shared<virtualpen::VirtualPen>(config);
    pen->powerOn();
    platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
    QVERIFY(platform::initialize());
    window = std::make_unique<VxFirmwareUpdateGui>();
}

void TestBootloaderSwitch::cleanup()
{
    window.reset();
    platform::uninitialize();
    pen.reset();
}

void TestBootloaderSwitch::thePenRestartsIntoItsBootloader()
{
    startWith({});
    QVERIFY(VxFirmwareUpdateGuiProbe(*window).switchToBootloader(penAddress));

    const QVector<virtualpen::ReceivedWrite> writes = pen->receivedWrites();
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes.first().address, penAddress);
    QCOMPARE(writes.first().characteristic, penCommand);
    QCOMPARE(writes.first().bytes, QByteArray(1, '\0'));
    QCOMPARE(writes.first().type, virtualpen::WriteType::WithoutResponse);
    QTRY_COMPARE(pen->mode(), virtualpen::PenMode::Bootloader);
}

void TestBootloaderSwitch::aPenThatNeverRestartsStillCountsAsSwitched()
{
    virtualpen::PenConfig config;
    config.faults.neverRestartToBootloader = true;
    startWith(config);
    VxFirmwareUpdateGuiProbe probe(*window);

    QVERIFY(probe.switchToBootloader(penAddress));
    QCOMPARE(pen->receivedWrites().size(), 1);
    QCOMPARE(pen->receivedWrites().first().bytes, QByteArray(1, '\0'));
    // No restart was ever scheduled: the application still answers at its address.
    QCOMPARE(pen->mode(), virtualpen::PenMode::Application);
    QVERIFY(probe.queryFirmwareVersion(penAddress));
    QCOMPARE(probe.firmwareVersion(), quint16(80));
}

void TestBootloaderSwitch::oddPens_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QVector<Status>>("statuses"); // each write's outcome, in turn
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("writes");

    const auto write = [](const char *label) {
        return QStringLiteral("write ") + QLatin1String(label) + QStringLiteral(" 00 without response");
    };

    QTest::newRow("written") << "dis{pnp} ctl{cmd}" << QVector<Status>{Status::Success, Status::Success} << true
                             << QStringList{write("s1c0")};
    QTest::newRow("write refused") << "ctl{cmd}" << QVector<Status>{Status::ProtocolError} << false
                                   << QStringList{write("s0c0")};
    QTest::newRow("pen gone during the write") << "ctl{cmd}" << QVector<Status>{Status::Unreachable} << false
                                               << QStringList{write("s0c0")};
    QTest::newRow("no pen control service")
        << "dis{pnp} other{cmd}" << QVector<Status>{Status::Success, Status::Success} << false << QStringList();
    QTest::newRow("pen control service without the command") << "ctl{other,pnp}"
                                                             << QVector<Status>{Status::Success, Status::Success}
                                                             << false << QStringList();
    QTest::newRow("no device at the address") << "none" << QVector<Status>() << false << QStringList();
    QTest::newRow("no characteristics result") << "ctl{null}" << QVector<Status>() << false << QStringList();
    QTest::newRow("two commands: the second decides, refused")
        << "ctl{cmd,cmd}" << QVector<Status>{Status::Success, Status::ProtocolError} << false
        << QStringList{write("s0c0"), write("s0c1")};
    QTest::newRow("two commands: the second decides, written")
        << "ctl{cmd,cmd}" << QVector<Status>{Status::ProtocolError, Status::Success} << true
        << QStringList{write("s0c0"), write("s0c1")};
    QTest::newRow("commands in two services") << "ctl{cmd} dis{pnp} ctl{cmd}"
                                              << QVector<Status>{Status::Success, Status::Success, Status::Success}
                                              << true << QStringList{write("s0c0"), write("s2c0")};
}

void TestBootloaderSwitch::oddPens()
{
    QFETCH(QString, layout);
    QFETCH(QVector<Status>, statuses);
    QFETCH(bool, expected);
    QFETCH(QStringList, writes);

    const auto backend = std::make_shared<FakeGattBackend>(layout);
    platform::installBackend(backend);
    QVERIFY(platform::initialize());
    window = std::make_unique<VxFirmwareUpdateGui>();
    QCOMPARE(statuses.size(), backend->characteristics.size());
    for (int i = 0; i < statuses.size(); ++i)
        backend->characteristics.at(i)->writeStatus = statuses.at(i);

    QCOMPARE(VxFirmwareUpdateGuiProbe(*window).switchToBootloader(FakeGattBackend::address), expected);
    QCOMPARE(backend->log.filter(QRegularExpression(QStringLiteral("^write "))), writes);
    QVERIFY2(backend->log.filter(QRegularExpression(QStringLiteral("^(read|cccd) "))).isEmpty(),
             qPrintable(backend->log.join(QStringLiteral(", "))));
    QVERIFY(!backend->handlesHeldElsewhere());
}

QTEST_MAIN(TestBootloaderSwitch)
#include "tst_bootloaderswitch.moc"
