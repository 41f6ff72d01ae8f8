// The window's firmware version query: the PnP ID's Product Version, read through the walk.
#include "fakegattbackend.h"
#include "windowprobe.h"

#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/virtualpen.h"

#include <QtTest>

#include <memory>

namespace {

constexpr quint64 penAddress = Q_UINT64_C(0xC0FFEE000010);

// How one PnP ID characteristic answers a read.
struct Answer
{
    bool answers = true;
    platform::GattCommunicationStatus status = platform::GattCommunicationStatus::Success;
    QByteArray value;
};

// A PnP ID: vendor ID source, vendor ID, product ID, then the product version, little-endian.
QByteArray pnpId(quint16 version)
{
    const char bytes[] = {0x02, 0x5F, char(0xFE), 0x01, 0x00, char(version & 0xFF), char(version >> 8)};
    return QByteArray(bytes, sizeof bytes);
}

Answer value(const QByteArray &bytes)
{
    return {true, platform::GattCommunicationStatus::Success, bytes};
}

Answer failed()
{
    return {true, platform::GattCommunicationStatus::ProtocolError, QByteArray()};
}

Answer noResult()
{
    return {false, platform::GattCommunicationStatus::Success, QByteArray()};
}

} // namespace

Q_DECLARE_METATYPE(Answer)

class TestVersionQuery : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void thePensVersion_data();
    void thePensVersion();
    void theBootloaderHasNoVersionToGive();
    void oddPens_data();
    void oddPens();

private:
    std::unique_ptr<VxFirmwareUpdateGui> window;
    std::shared_ptr<virtualpen::VirtualPen> pen;
};

void TestVersionQuery::cleanup()
{
    window.reset();
    platform::uninitialize();
    pen.reset();
}

void TestVersionQuery::thePensVersion_data()
{
    QTest::addColumn<int>("penVersion");
    QTest::newRow("0x0063 is 99") << 0x0063;
    QTest::newRow("0x0100 is 256, not 1") << 0x0100;
    QTest::newRow("80") << 80;
    QTest::newRow("0xFFFF") << 0xFFFF;
}

void TestVersionQuery::thePensVersion()
{
    QFETCH(int, penVersion);
    virtualpen::PenConfig config;
    config.firmwareVersion = quint16(penVersion);
    pen = std::make_shared<virtualpen::VirtualPen>(config);
    pen->powerOn();
    platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
    QVERIFY(platform::initialize());
    window = std::make_unique<VxFirmwareUpdateGui>();
    VxFirmwareUpdateGuiProbe probe(*window);

    QCOMPARE(probe.firmwareVersion(), quint16(0));
    QVERIFY(probe.queryFirmwareVersion(penAddress));
    QCOMPARE(int(probe.firmwareVersion()), penVersion);
    QVERIFY(pen->receivedWrites().isEmpty());
    QCOMPARE(pen->mode(), virtualpen::PenMode::Application);
}

void TestVersionQuery::theBootloaderHasNoVersionToGive()
{
    pen = std::make_shared<virtualpen::VirtualPen>();
    pen->powerOn();
    platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
    QVERIFY(platform::initialize());
    window = std::make_unique<VxFirmwareUpdateGui>();
    VxFirmwareUpdateGuiProbe probe(*window);
    QVERIFY(probe.queryFirmwareVersion(penAddress));
    QCOMPARE(probe.firmwareVersion(), quint16(80));

    QVERIFY(probe.switchToBootloader(penAddress));
    QTRY_COMPARE(pen->mode(), virtualpen::PenMode::Bootloader);
    // The bootloader has no Device Information service; the application's address is gone.
    QVERIFY(!probe.queryFirmwareVersion(penAddress + 1));
    QVERIFY(!probe.queryFirmwareVersion(penAddress));
    QCOMPARE(probe.firmwareVersion(), quint16(80));
}

void TestVersionQuery::oddPens_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QByteArray>("earlier"); // read by a first query; empty: no first query
    QTest::addColumn<QVector<Answer>>("answers");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<int>("expectedVersion");
    QTest::addColumn<QStringList>("reads");

    const QByteArray v42 = pnpId(0x0042);
    const QStringList first{QStringLiteral("read s0c0")};
    const QStringList both{QStringLiteral("read s0c0"), QStringLiteral("read s0c1")};

    QTest::newRow("7 bytes") << "dis{pnp}" << QByteArray() << QVector<Answer>{value(pnpId(0x1234))} << true
                             << 0x1234 << first;
    QTest::newRow("6 bytes leave 0") << "dis{pnp}" << QByteArray() << QVector<Answer>{value(pnpId(99).left(6))}
                                     << true << 0 << first;
    QTest::newRow("8 bytes leave 0") << "dis{pnp}" << QByteArray()
                                     << QVector<Answer>{value(pnpId(99) + '\x01')} << true << 0 << first;
    QTest::newRow("empty value leaves 0") << "dis{pnp}" << QByteArray() << QVector<Answer>{value(QByteArray())}
                                          << true << 0 << first;
    QTest::newRow("6 bytes keep the earlier version") << "dis{pnp}" << v42
                                                      << QVector<Answer>{value(pnpId(99).left(6))} << true << 0x42
                                                      << first;
    QTest::newRow("8 bytes keep the earlier version") << "dis{pnp}" << v42
                                                      << QVector<Answer>{value(pnpId(99) + '\x01')} << true
                                                      << 0x42 << first;
    QTest::newRow("failed read") << "dis{pnp}" << v42 << QVector<Answer>{failed()} << false << 0x42 << first;
    QTest::newRow("no read result") << "dis{pnp}" << v42 << QVector<Answer>{noResult()} << false << 0x42 << first;
    QTest::newRow("failed first read of all") << "dis{pnp}" << QByteArray() << QVector<Answer>{failed()} << false
                                              << 0 << first;
    QTest::newRow("no Device Information service")
        << "ctl{cmd} other{pnp}" << QByteArray() << QVector<Answer>{value(pnpId(99)), value(pnpId(99))} << false
        << 0 << QStringList();
    QTest::newRow("Device Information without PnP ID")
        << "ctl{cmd} dis{other}" << QByteArray() << QVector<Answer>{value(pnpId(99)), value(pnpId(99))} << false
        << 0 << QStringList();
    QTest::newRow("two PnP IDs: both read, the second's version stays")
        << "dis{pnp,pnp}" << QByteArray() << QVector<Answer>{value(pnpId(1)), value(pnpId(2))} << true << 2 << both;
    QTest::newRow("two PnP IDs: the second read fails")
        << "dis{pnp,pnp}" << QByteArray() << QVector<Answer>{value(pnpId(1)), failed()} << false << 1 << both;
    QTest::newRow("two PnP IDs: the first fails, the second succeeds")
        << "dis{pnp,pnp}" << QByteArray() << QVector<Answer>{failed(), value(pnpId(2))} << true << 2 << both;
    QTest::newRow("two PnP IDs: the second is short")
        << "dis{pnp,pnp}" << QByteArray() << QVector<Answer>{value(pnpId(1)), value(pnpId(2).left(6))} << true << 1
        << both;
}

void TestVersionQuery::oddPens()
{
    QFETCH(QString, layout);
    QFETCH(QByteArray, earlier);
    QFETCH(QVector<Answer>, answers);
    QFETCH(bool, expected);
    QFETCH(int, expectedVersion);
    QFETCH(QStringList, reads);

    const auto backend = std::make_shared<FakeGattBackend>(layout);
    platform::installBackend(backend);
    QVERIFY(platform::initialize());
    window = std::make_unique<VxFirmwareUpdateGui>();
    VxFirmwareUpdateGuiProbe probe(*window);

    if (!earlier.isEmpty()) {
        for (const auto &characteristic : backend->characteristics)
            characteristic->value = earlier;
        QVERIFY(probe.queryFirmwareVersion(FakeGattBackend::address));
        backend->log.clear();
    }
    QCOMPARE(answers.size(), backend->characteristics.size());
    for (int i = 0; i < answers.size(); ++i) {
        backend->characteristics.at(i)->readAnswers = answers.at(i).answers;
        backend->characteristics.at(i)->readStatus = answers.at(i).status;
        backend->characteristics.at(i)->value = answers.at(i).value;
    }

    QCOMPARE(probe.queryFirmwareVersion(FakeGattBackend::address), expected);
    QCOMPARE(int(probe.firmwareVersion()), expectedVersion);
    const QStringList readsSeen = backend->log.filter(QRegularExpression(QStringLiteral("^read ")));
    QCOMPARE(readsSeen, reads);
    QVERIFY2(backend->log.filter(QRegularExpression(QStringLiteral("^(write|cccd) "))).isEmpty(),
             qPrintable(backend->log.join(QStringLiteral(", "))));
    QVERIFY(!backend->handlesHeldElsewhere());
}

QTEST_MAIN(TestVersionQuery)
#include "tst_versionquery.moc"
