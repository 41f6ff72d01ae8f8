// The virtual pen seen through the platform API, as the utility sees it: discovery, the
// application's characteristics, the restart into the bootloader, a whole update of the
// embedded package, the threading contract and the injected faults.
#include "../platform/crossthreadflag.h"
#include "dfurequests.h"
#include "platformdfuclient.h"

#include "platform/bluetoothledevice.h"
#include "platform/deviceinformation.h"
#include "platform/deviceproperties.h"
#include "platform/devicewatcher.h"
#include "platform/gattcharacteristic.h"
#include "platform/gattcharacteristicsresult.h"
#include "platform/gattdeviceservice.h"
#include "platform/gattdeviceservicesresult.h"
#include "platform/gattreadresult.h"
#include "platform/gattvaluechangedeventargs.h"
#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/inprocess/inprocesshub.h"
#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

#include <QFile>
#include <QThread>
#include <QtTest>

#include <thread>
#include <vector>

using namespace dfurequests;

Q_DECLARE_METATYPE(virtualpen::FaultPlan)

namespace {

constexpr quint64 penAddress = Q_UINT64_C(0xC0FFEE000010);
constexpr quint64 bootloaderAddress = penAddress + 1;
const QString pnpService = QStringLiteral("{0000180a-0000-1000-8000-00805f9b34fb}");
const QString pnpCharacteristic = QStringLiteral("{00002a50-0000-1000-8000-00805f9b34fb}");
const QString penService = QStringLiteral("{00001523-2012-efde-1523-785feabcd123}");
const QString penCommand = QStringLiteral("{00001524-2012-efde-1523-785feabcd123}");

QByteArray embedded(const QString &name)
{
    QFile file(QStringLiteral(":/VxFirmwareUpdateGui/dfuFile/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::shared_ptr<platform::GattCharacteristic> findCharacteristic(quint64 address, const QString &service,
                                                                 const QString &characteristic)
{
    const auto device = platform::BluetoothLEDevice::fromBluetoothAddress(address);
    if (!device)
        return nullptr;
    const auto services = device->getGattServices();
    for (const auto &candidate : services ? services->services : decltype(services->services){}) {
        if (platform::uuidText(candidate->uuid()) != service)
            continue;
        const auto characteristics = candidate->getCharacteristics();
        for (const auto &found : characteristics->characteristics) {
            if (platform::uuidText(found->uuid()) == characteristic)
                return found;
        }
    }
    return nullptr;
}

// Product Version of the pen's PnP ID, or -1 when it cannot be read.
int readFirmwareVersion()
{
    const auto pnp = findCharacteristic(penAddress, pnpService, pnpCharacteristic);
    const auto read = pnp ? pnp->readValue() : nullptr;
    if (!read || read->status != platform::GattCommunicationStatus::Success || read->value.size() != 7)
        return -1;
    return quint8(read->value.at(5)) | quint8(read->value.at(6)) << 8;
}

// What the watcher reported, one line per event.
class WatcherLog
{
public:
    void follow(platform::DeviceWatcher &watcher)
    {
        watcher.addAdded([this](auto &, const platform::DeviceInformation &info) {
            add(QStringLiteral("added %1 %2 paired=%3").arg(info.name,
                info.properties.value(platform::DeviceProperty::DeviceAddress).toString(),
                platform::propertyText(info.isPaired)));
        });
        watcher.addUpdated([this](auto &, const platform::DeviceInformationUpdate &update) {
            if (update.properties.contains(platform::DeviceProperty::SignalStrength))
                add(QStringLiteral("signal %1").arg(update.id));
        });
        watcher.addRemoved([this](auto &, const platform::DeviceInformationUpdate &update) {
            add(QStringLiteral("removed %1").arg(update.id));
        });
    }
    bool contains(const QString &prefix)
    {
        QMutexLocker lock(&mutex);
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.startsWith(prefix); });
    }
    QStringList snapshot()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }

private:
    void add(const QString &line)
    {
        QMutexLocker lock(&mutex);
        lines.append(line);
    }
    QMutex mutex;
    QStringList lines;
};

// The endpoints a watcher says are present now, from its Added and Removed reports.
struct Presence
{
    QMutex mutex;
    QSet<QString> ids;

    static std::shared_ptr<Presence> follow(platform::DeviceWatcher &watcher)
    {
        auto presence = std::make_shared<Presence>();
        watcher.addAdded([presence](auto &, const platform::DeviceInformation &info) {
            QMutexLocker lock(&presence->mutex);
            presence->ids.insert(info.id);
        });
        watcher.addRemoved([presence](auto &, const platform::DeviceInformationUpdate &update) {
            QMutexLocker lock(&presence->mutex);
            presence->ids.remove(update.id);
        });
        return presence;
    }
    QSet<QString> snapshot()
    {
        QMutexLocker lock(&mutex);
        return ids;
    }
};

// Returns once everything queued on the event thread so far has run, and whatever that queued
// in turn: a watcher's report reaches it in one event and its handlers in the next.
bool drainEvents()
{
    for (int hop = 0; hop < 2; ++hop) {
        auto drained = std::make_shared<CrossThreadFlag>();
        if (!platform::postEvent([drained] { drained->raise(); }) || !drained->wait(10000))
            return false;
    }
    return true;
}

} // namespace

class InProcessBackendTest : public QObject
{
    Q_OBJECT

    std::shared_ptr<virtualpen::VirtualPen> pen;
    std::shared_ptr<platform::DeviceWatcher> watcher;
    std::unique_ptr<WatcherLog> log;

    void powerOn(virtualpen::PenConfig config = {})
    {
        pen = std::make_shared<virtualpen::VirtualPen>(config);
        platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
        QVERIFY(platform::initialize());
        watcher = platform::DeviceInformation::createWatcher(
            QString(),
            {platform::DeviceProperty::DeviceAddress, platform::DeviceProperty::SignalStrength,
             platform::DeviceProperty::IsPaired},
            platform::DeviceInformationKind::AssociationEndpoint);
        log = std::make_unique<WatcherLog>();
        log->follow(*watcher);
        QVERIFY(watcher->start());
        pen->powerOn();
        QTRY_VERIFY(log->contains(QStringLiteral("added VX Zaro Pen")));
    }

    void restartIntoBootloader()
    {
        const auto command = findCharacteristic(penAddress, penService, penCommand);
        QVERIFY(command);
        QCOMPARE(command->writeValue(QByteArray(1, '\0'), platform::GattWriteOption::WriteWithoutResponse),
                 platform::GattCommunicationStatus::Success);
        QTRY_VERIFY(log->contains(QStringLiteral("signal")));
    }

private slots:
    void init() { Q_INIT_RESOURCE(vxfirmwareupdategui); }

    void cleanup()
    {
        if (watcher)
            watcher->stop();
        watcher.reset();
        platform::uninitialize();
        pen.reset();
        log.reset();
    }

    void thePenIsDiscoveredAndRestartsIntoItsBootloader()
    {
        powerOn();
        QCOMPARE(readFirmwareVersion(), 80);
        QVERIFY(!platform::BluetoothLEDevice::fromBluetoothAddress(bootloaderAddress));

        restartIntoBootloader();
        const QStringList lines = log->snapshot();
        QCOMPARE(lines.value(0), QStringLiteral("added VX Zaro Pen c0:ff:ee:00:00:10 paired=true"));
        QVERIFY(lines.value(1).startsWith(QStringLiteral("removed ")));
        QCOMPARE(lines.value(2), QStringLiteral("added CalvoraOTA c0:ff:ee:00:00:11 paired=false"));
        QVERIFY(lines.value(3).startsWith(QStringLiteral("signal ")));
        QVERIFY(!platform::BluetoothLEDevice::fromBluetoothAddress(penAddress));
        QCOMPARE(readFirmwareVersion(), -1);
    }

    void theEmbeddedPackageUpdatesThePen()
    {
        const QByteArray initPacket = embedded(QStringLiteral("Nibox-Ori.dat"));
        const QByteArray image = embedded(QStringLiteral("Nibox-Ori.bin"));
        QCOMPARE(initPacket.size(), 135);
        QCOMPARE(image.size(), 63632);

        powerOn();
        restartIntoBootloader();
        // From a worker thread, as the utility's transfer runs.
        QString outcome = QStringLiteral("did not run");
        std::unique_ptr<QThread> worker(QThread::create([&] {
            PlatformDfuClient client;
            if (!client.open(bootloaderAddress))
                outcome = QStringLiteral("no bootloader");
            else if (client.enableNotifications() != platform::GattCommunicationStatus::Success)
                outcome = QStringLiteral("notifications refused");
            else
                outcome = client.update(initPacket, image);
        }));
        worker->start();
        if (!worker->wait(60000))
            abandonTest("the update did not end within a minute, and its thread uses this test's locals");
        QCOMPARE(outcome, QString());

        QTRY_VERIFY(log->snapshot().size() >= 6);
        QVERIFY(log->snapshot().value(4).startsWith(QStringLiteral("removed ")));
        QCOMPARE(log->snapshot().value(5), QStringLiteral("added VX Zaro Pen c0:ff:ee:00:00:10 paired=true"));
        QCOMPARE(readFirmwareVersion(), 100);

        // The bytes on the wire: the init packet and then the image, 20 bytes a packet.
        QByteArray sent;
        for (const auto &write : pen->receivedWrites()) {
            if (write.type == virtualpen::WriteType::WithoutResponse && write.address == bootloaderAddress) {
                QVERIFY(write.bytes.size() <= 20);
                sent += write.bytes;
            }
        }
        QCOMPARE(sent, initPacket + image);
    }

    void aHubOfTheCallersOwnSeesWhatThePenReportsAndPassesItOn()
    {
        // A hub that counts the control point notifications on their way to the handles.
        class CountingHub : public virtualpen::InProcessHub
        {
        public:
            using InProcessHub::InProcessHub;
            void notification(quint64 address, const QUuid &characteristic, const QByteArray &value) override
            {
                seen.fetchAndAddOrdered(1);
                InProcessHub::notification(address, characteristic, value);
            }
            QAtomicInt seen;
        };
        pen = std::make_shared<virtualpen::VirtualPen>();
        const auto hub = std::make_shared<CountingHub>(pen);
        platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(hub));
        QVERIFY(platform::initialize());
        pen->powerOn();
        QVERIFY(pen->write(penAddress, virtualpen::uuids::penCommand(), QByteArray(1, '\0'),
                           virtualpen::WriteType::WithoutResponse)
                == virtualpen::AttStatus::Success);
        QTRY_VERIFY(pen->isReachable(bootloaderAddress));

        PlatformDfuClient client;
        QVERIFY(client.open(bootloaderAddress));
        QCOMPARE(client.enableNotifications(), platform::GattCommunicationStatus::Success);
        QCOMPARE(client.request(setPrn(0)), success(0x02));
        QCOMPARE(hub->seen.loadAcquire(), 1);
    }

    void controlPointRequestsNeedNotificationsOn()
    {
        powerOn();
        restartIntoBootloader();
        PlatformDfuClient client;
        QVERIFY(client.open(bootloaderAddress));
        QVERIFY(client.request(setPrn(0), 100).isEmpty());
        QCOMPARE(client.lastWriteStatus(), platform::GattCommunicationStatus::ProtocolError);
    }

    void aNotificationDuringAnAwaitedWriteIsDeliveredOnTheEventThread()
    {
        virtualpen::PenConfig config;
        config.link.writeResponseLatencyMs = 100; // the answer comes well before the write completes
        powerOn(config);
        restartIntoBootloader();
        const auto controlPoint = findCharacteristic(bootloaderAddress,
                                                     QStringLiteral("{0000fe59-0000-1000-8000-00805f9b34fb}"),
                                                     QStringLiteral("{8ec90001-f315-4f60-9fb8-838830daea50}"));
        QVERIFY(controlPoint);
        QAtomicInt writing;
        QAtomicInt arrivedWhileWriting;
        QAtomicPointer<QThread> handlerThread;
        QAtomicInt onEventThread;
        QByteArray answer;
        QMutex mutex;
        const auto token = controlPoint->addValueChanged([&](auto &, const platform::GattValueChangedEventArgs &args) {
            QMutexLocker lock(&mutex);
            answer = args.characteristicValue;
            arrivedWhileWriting.storeRelease(writing.loadAcquire());
            onEventThread.storeRelease(platform::isEventThread());
            handlerThread.storeRelease(QThread::currentThread());
        });
        // The handler uses this function's locals: it must be gone, and not running, however
        // the test leaves.
        const auto unsubscribe = qScopeGuard([&] { controlPoint->removeValueChanged(token); });
        QCOMPARE(controlPoint->writeClientCharacteristicConfigurationDescriptor(
                     platform::GattClientCharacteristicConfigurationDescriptorValue::Notify),
                 platform::GattCommunicationStatus::Success);

        writing.storeRelease(1);
        QCOMPARE(controlPoint->writeValue(setPrn(0), platform::GattWriteOption::WriteWithResponse),
                 platform::GattCommunicationStatus::Success);
        writing.storeRelease(0);

        QTRY_VERIFY(handlerThread.loadAcquire());
        QMutexLocker lock(&mutex);
        QCOMPARE(answer, success(0x02));
        QCOMPARE(arrivedWhileWriting.loadAcquire(), 1);
        QCOMPARE(onEventThread.loadAcquire(), 1);
        QVERIFY(handlerThread.loadAcquire() != QThread::currentThread());
    }

    void releasingEverythingWhileThePenStillTalksLeavesNothingBehind()
    {
        // The last handle goes while the pen's thread is still delivering answers to the
        // handles of the control point. That thread must neither touch nor end up owning what
        // is being released: were it the last owner of a handle, it would tear down the backend
        // and the pen from inside its own delivery.
        for (int round = 0; round < 30; ++round) {
            powerOn();
            restartIntoBootloader();
            std::shared_ptr<platform::GattDeviceService> dfu;
            {
                const auto device = platform::BluetoothLEDevice::fromBluetoothAddress(bootloaderAddress);
                QVERIFY(device);
                const auto services = device->getGattServices();
                QVERIFY(services);
                for (const auto &service : services->services) {
                    if (platform::uuidText(service->uuid()) == QStringLiteral("{0000fe59-0000-1000-8000-00805f9b34fb}"))
                        dfu = service;
                }
                QVERIFY(dfu);
            }
            // Many handles of one characteristic make each answer's delivery long.
            QVector<std::shared_ptr<platform::GattCharacteristic>> controlPoints;
            for (int i = 0; i < 1000; ++i) {
                const auto characteristics = dfu->getCharacteristics();
                QVERIFY(characteristics);
                for (const auto &characteristic : characteristics->characteristics) {
                    if (platform::uuidText(characteristic->uuid()) == QStringLiteral("{8ec90001-f315-4f60-9fb8-838830daea50}"))
                        controlPoints.append(characteristic);
                }
            }
            QCOMPARE(controlPoints.size(), 1000);
            auto delivering = std::make_shared<CrossThreadFlag>();
            platform::GattCharacteristic &first = *controlPoints.first();
            first.addValueChanged([delivering](auto &, auto &) { delivering->raise(); });
            QCOMPARE(first.writeClientCharacteristicConfigurationDescriptor(
                         platform::GattClientCharacteristicConfigurationDescriptorValue::Notify),
                     platform::GattCommunicationStatus::Success);

            // From here on the handles are all that keeps the backend and the pen.
            const std::weak_ptr<virtualpen::VirtualPen> weakPen = pen;
            watcher->stop();
            watcher.reset();
            pen.reset();
            platform::installBackend(nullptr);
            dfu.reset();

            QCOMPARE(first.writeValue(setPrn(0), platform::GattWriteOption::WriteWithResponse),
                     platform::GattCommunicationStatus::Success);
            // The first handle hears the answer first, while the pen's thread still hands it to
            // the others.
            QVERIFY(delivering->wait(10000));
            controlPoints.clear(); // the last handles
            if (!QTest::qWaitFor([&] { return weakPen.expired(); }, 10000))
                abandonTest("the pen outlived every handle: its thread holds one, or is stuck releasing one");
            cleanup();
        }
    }

    void releasingEveryWatcherWhileThePenReportsLeavesNothingBehind()
    {
        // As with the handles: the last watcher goes while the pen's thread is still reporting
        // its restart to a thousand of them, and that thread must not end up owning one.
        for (int round = 0; round < 10; ++round) {
            pen = std::make_shared<virtualpen::VirtualPen>();
            platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
            QVERIFY(platform::initialize());
            pen->powerOn();
            QVector<std::shared_ptr<platform::DeviceWatcher>> watchers;
            for (int i = 0; i < 1000; ++i) {
                watchers.append(platform::DeviceInformation::createWatcher(
                    QString(), {}, platform::DeviceInformationKind::AssociationEndpoint));
                QVERIFY(watchers.last()->start());
            }
            auto reporting = std::make_shared<CrossThreadFlag>();
            watchers.first()->addRemoved([reporting](auto &, auto &) { reporting->raise(); });
            QVERIFY(drainEvents());

            auto command = findCharacteristic(penAddress, penService, penCommand);
            QVERIFY(command);
            // From here on the watchers are all that keeps the backend and the pen.
            const std::weak_ptr<virtualpen::VirtualPen> weakPen = pen;
            pen.reset();
            platform::installBackend(nullptr);
            QCOMPARE(command->writeValue(QByteArray(1, '\0'), platform::GattWriteOption::WriteWithoutResponse),
                     platform::GattCommunicationStatus::Success);
            command.reset();
            QVERIFY(reporting->wait(10000));
            watchers.clear(); // the last ones
            if (!QTest::qWaitFor([&] { return weakPen.expired(); }, 10000))
                abandonTest("the pen outlived every watcher: its thread holds one, or is stuck releasing one");
            cleanup();
        }
    }

    void aWatcherStartedWhileThePenRestartsReportsWhatThePenHas()
    {
        // The pen's thread replaces the application's endpoint with the bootloader's while
        // watchers are being started from several threads; whenever each takes its first look,
        // it must end up with exactly the pen's endpoints.
        for (int round = 0; round < 40; ++round) {
            virtualpen::PenConfig config;
            config.restartDelayMs = 2;
            pen = std::make_shared<virtualpen::VirtualPen>(config);
            platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(pen));
            QVERIFY(platform::initialize());
            const auto reference = platform::DeviceInformation::createWatcher(
                QString(), {}, platform::DeviceInformationKind::AssociationEndpoint);
            auto restarted = std::make_shared<CrossThreadFlag>();
            // The signal strength is the last thing the pen reports after the restart.
            reference->addUpdated([restarted](auto &, const platform::DeviceInformationUpdate &update) {
                if (update.id.contains(QStringLiteral("-dfu-")))
                    restarted->raise();
            });
            QVERIFY(reference->start());
            pen->powerOn();
            const auto command = findCharacteristic(penAddress, penService, penCommand);
            QVERIFY(command);

            struct Started
            {
                QMutex mutex;
                QVector<std::shared_ptr<platform::DeviceWatcher>> watchers;
                QVector<std::shared_ptr<Presence>> presences;
            };
            auto started = std::make_shared<Started>();
            auto racingPen = pen;
            const auto startWatchers = [started, racingPen] {
                for (int i = 0; i < 200 && racingPen->mode() == virtualpen::PenMode::Application; ++i) {
                    auto another = platform::DeviceInformation::createWatcher(
                        QString(), {}, platform::DeviceInformationKind::AssociationEndpoint);
                    auto presence = Presence::follow(*another);
                    another->start();
                    QMutexLocker lock(&started->mutex);
                    started->watchers.append(another);
                    started->presences.append(presence);
                }
            };
            QCOMPARE(command->writeValue(QByteArray(1, '\0'), platform::GattWriteOption::WriteWithoutResponse),
                     platform::GattCommunicationStatus::Success);
            std::vector<std::thread> starters;
            for (int i = 0; i < 3; ++i)
                starters.emplace_back(startWatchers);
            for (std::thread &starter : starters)
                starter.join();
            QVERIFY(restarted->wait(10000));
            QVERIFY(drainEvents());

            QSet<QString> expected;
            for (const virtualpen::PenEndpoint &endpoint : pen->endpoints())
                expected.insert(endpoint.id);
            QCOMPARE(expected.size(), 1);
            QMutexLocker lock(&started->mutex);
            for (int i = 0; i < started->presences.size(); ++i) {
                const QSet<QString> seen = started->presences.at(i)->snapshot();
                const QString failure = QStringLiteral("round %1, watcher %2 of %3 sees %4")
                                            .arg(round)
                                            .arg(i)
                                            .arg(started->presences.size())
                                            .arg(seen.values().join(QLatin1Char(' ')));
                QVERIFY2(seen == expected, qPrintable(failure));
            }
            for (const auto &running : started->watchers)
                running->stop();
            reference->stop();
            cleanup();
        }
    }

    void injectedFaultsReachTheClient_data()
    {
        QTest::addColumn<virtualpen::FaultPlan>("faults");
        QTest::addColumn<QString>("failure");

        virtualpen::FaultPlan lost;
        lost.dropNextNotifications = 1;
        QTest::newRow("lost notification") << lost << QStringLiteral("set PRN refused");

        virtualpen::FaultPlan refused;
        refused.forcedResultOpcode = 0x01;
        refused.forcedResult = 0x04;
        QTest::newRow("chosen result code") << refused << QStringLiteral("init packet: create at 0 answered 600104");

        virtualpen::FaultPlan shortAnswer;
        shortAnswer.truncateAnswerOpcode = 0x06;
        shortAnswer.truncateAnswerTo = 3;
        QTest::newRow("short answer") << shortAnswer << QStringLiteral("select answered 600601");

        virtualpen::FaultPlan malformed;
        malformed.malformAnswerOpcode = 0x02;
        malformed.malformKind = virtualpen::MalformedAnswer::WrongOpcodeEcho;
        QTest::newRow("malformed answer") << malformed << QStringLiteral("set PRN refused");

        virtualpen::FaultPlan wrongOffset;
        wrongOffset.wrongOffsetInNextChecksum = true;
        wrongOffset.wrongOffsetDelta = -20;
        QTest::newRow("wrong offset") << wrongOffset << QStringLiteral("init packet: checksum at 0 answered 60030173000000");

        virtualpen::FaultPlan corrupted;
        corrupted.corruptPacketIndex = 2;
        QTest::newRow("corrupted packet") << corrupted << QStringLiteral("init packet: checksum at 0 answered 6003018700");

        virtualpen::FaultPlan dropped;
        dropped.dropPacketIndex = 0;
        QTest::newRow("dropped packet") << dropped << QStringLiteral("init packet: checksum at 0 answered 6003017300");

        virtualpen::FaultPlan disconnect;
        disconnect.disconnectAtPacketBytes = 135 + 100;
        QTest::newRow("disconnect") << disconnect << QStringLiteral("image: packet at 100: Unreachable");
    }

    void injectedFaultsReachTheClient()
    {
        QFETCH(virtualpen::FaultPlan, faults);
        QFETCH(QString, failure);
        powerOn();
        restartIntoBootloader();
        // The pen answers at once: a lost answer needs no long wait to be noticed.
        PlatformDfuClient client(300);
        QVERIFY(client.open(bootloaderAddress));
        QCOMPARE(client.enableNotifications(), platform::GattCommunicationStatus::Success);
        pen->setFaults(faults);
        const QString outcome = client.update(embedded(QStringLiteral("Nibox-Ori.dat")),
                                              embedded(QStringLiteral("Nibox-Ori.bin")));
        QVERIFY2(outcome.startsWith(failure), qPrintable(outcome));
        QCOMPARE(pen->firmwareVersion(), quint16(80));
    }
};


QTEST_GUILESS_MAIN(InProcessBackendTest)
#include "tst_inprocessbackend.moc"
