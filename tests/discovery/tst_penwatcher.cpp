// The device table fed by the virtual pen through the window's watcher: the pen, then after
// the switch its bootloader.
#include "windowprobe.h"

#include "discovery/bluetoothaddress.h"
#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/virtualpen.h"

#include <QtTest>

#include <memory>

namespace {

constexpr quint64 penAddress = Q_UINT64_C(0xC0FFEE000010);

quint64 addressOf(const DiscoveredDevice &device)
{
    return parseBluetoothAddress(device.address.toUtf8().constData());
}

int indexOf(const QVector<DiscoveredDevice> &table, const QString &name)
{
    for (int i = 0; i < table.size(); ++i) {
        if (table.at(i).name == name)
            return i;
    }
    return -1;
}

} // namespace

class TestPenWatcher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void thePenThenItsBootloader();
    void aPenSwitchedOnLaterIsFound();
    void theWindowClosesWhileThePenRestarts();

private:
    QVector<DiscoveredDevice> table() const { return VxFirmwareUpdateGuiProbe(*window).deviceList(); }

    std::shared_ptr<virtualpen::VirtualPen> pen;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestPenWatcher::init()
{
    virtualpen::PenConfig config;
    config.rssiDelayMs = 20; // the bootloader is heard before its signal strength is
    pen = std::make_shared<virtualpen::VirtualPen>(config);
    platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
    QVERIFY(platform::initialize());
}

void TestPenWatcher::cleanup()
{
    window.reset();
    platform::uninitialize();
    pen.reset();
}

void TestPenWatcher::thePenThenItsBootloader()
{
    pen->powerOn();
    window = std::make_unique<VxFirmwareUpdateGui>();
    QTRY_COMPARE(table().size(), 1);
    const DiscoveredDevice found = table().first();
    QCOMPARE(found.name, QStringLiteral("VX Zaro Pen"));
    QVERIFY(found.paired);
    QCOMPARE(addressOf(found), penAddress);
    QVERIFY(!found.id.isEmpty());
    // Its first report carries a strength, but the table takes one from updates only.
    QVERIFY(found.signalStrength.isEmpty());

    QVERIFY(VxFirmwareUpdateGuiProbe(*window).switchToBootloader(penAddress));
    QTRY_VERIFY(indexOf(table(), QStringLiteral("CalvoraOTA")) >= 0);
    QTRY_VERIFY(!table().at(indexOf(table(), QStringLiteral("CalvoraOTA"))).signalStrength.isEmpty());

    const QVector<DiscoveredDevice> after = table();
    const int bootloaderIndex = indexOf(after, QStringLiteral("CalvoraOTA"));
    const DiscoveredDevice &bootloader = after.at(bootloaderIndex);
    QVERIFY(!bootloader.paired);
    QCOMPARE(addressOf(bootloader), penAddress + 1);
    QVERIFY(bootloader.id != found.id);
    // Unpaired, it stands behind whatever paired record the pen left.
    QCOMPARE(bootloaderIndex, after.size() - 1);
    for (int i = 0; i < bootloaderIndex; ++i)
        QVERIFY(after.at(i).paired);
}

void TestPenWatcher::aPenSwitchedOnLaterIsFound()
{
    window = std::make_unique<VxFirmwareUpdateGui>();
    QVERIFY(table().isEmpty());
    pen->powerOn();
    QTRY_COMPARE(table().size(), 1);
    QCOMPARE(addressOf(table().first()), penAddress);
}

void TestPenWatcher::theWindowClosesWhileThePenRestarts()
{
    pen->powerOn();
    window = std::make_unique<VxFirmwareUpdateGui>();
    QTRY_COMPARE(table().size(), 1);
    QVERIFY(VxFirmwareUpdateGuiProbe(*window).switchToBootloader(penAddress));
    // The pen's reports of its restart reach a watcher whose window is gone.
    window.reset();
    QTRY_COMPARE(pen->mode(), virtualpen::PenMode::Bootloader);
    window = std::make_unique<VxFirmwareUpdateGui>();
    QTRY_VERIFY(indexOf(table(), QStringLiteral("CalvoraOTA")) >= 0);
}

QTEST_MAIN(TestPenWatcher)
#include "tst_penwatcher.moc"
