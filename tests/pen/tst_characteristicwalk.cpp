// The walk from an address to every matching characteristic, shared by the version query and
// the bootloader switch.
#include "fakegattbackend.h"

#include "pen/characteristicwalk.h"
#include "pen/penidentifiers.h"
#include "platform/platform.h"

#include <QtTest>

class TestCharacteristicWalk : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void walk_data();
    void walk();
};

void TestCharacteristicWalk::cleanup()
{
    platform::uninitialize();
}

void TestCharacteristicWalk::walk_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QVector<bool>>("answers"); // the action's results, in turn
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("requests");

    const QString device = QStringLiteral("device c0ffee000010");
    const QString services = QStringLiteral("services");
    const auto characteristics = [](int service) { return QStringLiteral("characteristics s%1").arg(service); };
    const auto acted = [](const char *label) { return QStringLiteral("action ") + QLatin1String(label); };

    QTest::newRow("no device: no GATT request") << "none" << QVector<bool>() << false << QStringList{device};
    QTest::newRow("no services result") << "null" << QVector<bool>() << false << QStringList{device, services};
    QTest::newRow("failed services result") << "failed" << QVector<bool>() << false
                                            << QStringList{device, services};
    QTest::newRow("no services") << "" << QVector<bool>() << false << QStringList{device, services};
    QTest::newRow("no matching service") << "ctl{cmd} other{pnp}" << QVector<bool>() << false
                                         << QStringList{device, services};
    QTest::newRow("no characteristics result")
        << "dis{null}" << QVector<bool>() << false << QStringList{device, services, characteristics(0)};
    QTest::newRow("failed characteristics result")
        << "dis{failed}" << QVector<bool>() << false << QStringList{device, services, characteristics(0)};
    QTest::newRow("no matching characteristic")
        << "dis{other,cmd}" << QVector<bool>() << false << QStringList{device, services, characteristics(0)};
    QTest::newRow("the characteristic of another service does not count")
        << "other{pnp} dis{other}" << QVector<bool>() << false << QStringList{device, services, characteristics(1)};
    QTest::newRow("one match, done") << "other{other} dis{other,pnp,other}" << QVector<bool>{true} << true
                                     << QStringList{device, services, characteristics(1), acted("s1c1")};
    QTest::newRow("one match, refused") << "dis{pnp}" << QVector<bool>{false} << false
                                        << QStringList{device, services, characteristics(0), acted("s0c0")};
    QTest::newRow("two matches: the second decides, false")
        << "dis{pnp,pnp}" << QVector<bool>{true, false} << false
        << QStringList{device, services, characteristics(0), acted("s0c0"), acted("s0c1")};
    QTest::newRow("two matches: the second decides, true")
        << "dis{pnp,pnp}" << QVector<bool>{false, true} << true
        << QStringList{device, services, characteristics(0), acted("s0c0"), acted("s0c1")};
    QTest::newRow("matches in two services, walked to the end")
        << "dis{pnp} ctl{cmd} dis{other,pnp} other{pnp}" << QVector<bool>{true, false} << false
        << QStringList{device, services, characteristics(0), acted("s0c0"), characteristics(2), acted("s2c1")};
    QTest::newRow("a broken service does not end the walk")
        << "dis{null} dis{failed} dis{pnp}" << QVector<bool>{true} << true
        << QStringList{device, services, characteristics(0), characteristics(1), characteristics(2), acted("s2c0")};
    QTest::newRow("a later service without the characteristic keeps the outcome")
        << "dis{pnp} dis{null}" << QVector<bool>{true} << true
        << QStringList{device, services, characteristics(0), acted("s0c0"), characteristics(1)};
}

void TestCharacteristicWalk::walk()
{
    QFETCH(QString, layout);
    QFETCH(QVector<bool>, answers);
    QFETCH(bool, expected);
    QFETCH(QStringList, requests);

    const auto backend = std::make_shared<FakeGattBackend>(layout);
    platform::installBackend(backend);
    QVERIFY(platform::initialize());

    int turn = 0;
    const bool outcome = pen::walkCharacteristics(
        FakeGattBackend::address, pen::deviceInformationService, pen::pnpIdCharacteristic,
        [&](platform::GattCharacteristic &characteristic) {
            backend->log << QStringLiteral("action ")
                    + static_cast<FakeGattBackend::Characteristic &>(characteristic).label();
            return turn < answers.size() && answers.at(turn++);
        });

    QCOMPARE(outcome, expected);
    QCOMPARE(backend->log, requests);
    QCOMPARE(turn, answers.size());
    QVERIFY2(!backend->handlesHeldElsewhere(), "the walk kept a handle after it returned");
}

QTEST_MAIN(TestCharacteristicWalk)
#include "tst_characteristicwalk.moc"
