// The device table as the window's watcher handlers keep it: which endpoints get a record,
// where it goes, and what updates and removals do to it, fed by a scripted watcher.
#include "scriptedbackend.h"
#include "windowprobe.h"

#include "platform/deviceproperties.h"
#include "platform/platform.h"

#include <QtTest>

#include <memory>

namespace {

// One scripted watcher event. The kind picks which ScriptedWatcher report play sends, and name and
// paired are read only for Added.
struct Report
{
    enum class Kind { Added, Updated, Removed, EnumerationCompleted };
    Kind kind = Kind::Added;
    QString id;
    QString name;
    bool paired = false;
    QVariantMap properties;
};

const QString pen = QStringLiteral("VX Zaro Pen");
const QString bootloader = QStringLiteral("CalvoraOTA");

// The address text goes in as the DeviceAddress property, which the table keeps exactly as given.
Report added(const QString &id, const QString &name, bool paired, const QString &address)
{
    return {Report::Kind::Added, id, name, paired, {{platform::DeviceProperty::DeviceAddress, address}}};
}

Report addedWithoutAddress(const QString &id, const QString &name, bool paired)
{
    return {Report::Kind::Added, id, name, paired, {}};
}

// An update carries only an id and one property, so the window must leave the record's other
// fields alone.
Report updated(const QString &id, const QString &key, const QVariant &value)
{
    return {Report::Kind::Updated, id, QString(), false, {{key, value}}};
}

Report signal(const QString &id, const QVariant &strength)
{
    return updated(id, platform::DeviceProperty::SignalStrength, strength);
}

Report pairing(const QString &id, const QVariant &paired)
{
    return updated(id, platform::DeviceProperty::IsPaired, paired);
}

Report removed(const QString &id)
{
    return {Report::Kind::Removed, id, QString(), false, {}};
}

Report enumerationCompleted()
{
    return {Report::Kind::EnumerationCompleted, QString(), QString(), false, {}};
}

// Sends the reports in script order. The test then waits for platform events before it reads the
// table.
void play(ScriptedWatcher &watcher, const QVector<Report> &script)
{
    for (const Report &report : script) {
        switch (report.kind) {
        case Report::Kind::Added:
            watcher.reportAdded({report.id, report.name, report.paired, report.properties});
            break;
        case Report::Kind::Updated:
            watcher.reportUpdated({report.id, report.properties});
            break;
        case Report::Kind::Removed:
            watcher.reportRemoved({report.id, report.properties});
            break;
        case Report::Kind::EnumerationCompleted:
            watcher.reportEnumerationCompleted();
            break;
        }
    }
}

// "id|name|address|signal strength|paired" per record.
QStringList describe(const QVector<DiscoveredDevice> &table)
{
    QStringList lines;
    for (const DiscoveredDevice &device : table) {
        lines << QStringList{device.id, device.name, device.address, device.signalStrength,
                             device.paired ? QStringLiteral("paired") : QStringLiteral("unpaired")}
                     .join(QLatin1Char('|'));
    }
    return lines;
}

} // namespace

// Registers Report so that QVector<Report> can serve as a QTest data column.
Q_DECLARE_METATYPE(Report)

class TestDeviceTable : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void reportsShapeTheTable_data();
    void reportsShapeTheTable();

private:
    // Shared with the platform through installBackend. Its watcher member is a weak pointer that
    // each test locks.
    std::shared_ptr<ScriptedBackend> backend;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestDeviceTable::init()
{
    // Each row gets a fresh backend and window, so no record or watcher carries over from the row
    // before.
    backend = std::make_shared<ScriptedBackend>();
    platform::installBackend(backend);
    QVERIFY(platform::initialize());
    window = std::make_unique<VxFirmwareUpdateGui>();
}

void TestDeviceTable::cleanup()
{
    // The window goes first while the platform is still up, then the platform, then the backend it
    // was given.
    window.reset();
    platform::uninitialize();
    backend.reset();
}

void TestDeviceTable::reportsShapeTheTable_data()
{
    QTest::addColumn<QVector<Report>>("script");
    QTest::addColumn<QStringList>("expected");

    const QString a = QStringLiteral("c0:ff:ee:00:00:10");
    const QString b = QStringLiteral("c0:ff:ee:00:00:11");
    const QString c = QStringLiteral("c0:ff:ee:00:00:20");
    const QString d = QStringLiteral("c0:ff:ee:00:00:21");

    // Paired records are inserted at the front, so the later pen2 comes before pen1. Unpaired
    // records are appended, so boot1 comes before boot2. Strength stays empty because no update
    // has arrived.
    QTest::newRow("paired in front, newest first; unpaired behind in arrival order")
        << QVector<Report>{added("boot1", bootloader, false, b), added("pen1", pen, true, a),
                           added("boot2", bootloader, false, d), added("pen2", pen, true, c)}
        << QStringList{"pen2|VX Zaro Pen|" + c + "||paired", "pen1|VX Zaro Pen|" + a + "||paired",
                       "boot1|CalvoraOTA|" + b + "||unpaired", "boot2|CalvoraOTA|" + d + "||unpaired"};
    // Only the exact names get a record. A change of case, extra or missing spaces, an empty name
    // or another name all leave the table empty, paired or not.
    QTest::newRow("names must match exactly")
        << QVector<Report>{added("a", QStringLiteral("vx zaro pen"), true, a),
                           added("b", QStringLiteral("VX Zaro Pen "), true, a),
                           added("c", QStringLiteral(" VX Zaro Pen"), true, a),
                           added("d", QStringLiteral("VX  Zaro Pen"), true, a),
                           added("e", QStringLiteral("CALVORAOTA"), false, b),
                           added("f", QStringLiteral("CalvoraOTA "), false, b),
                           added("g", QString(), true, a), added("h", QStringLiteral("Headset"), true, a)}
        << QStringList();
    // A 4096-character id and address are stored unchanged, and the signal update still finds the
    // record by that id. The pen name padded with spaces is a different name and gets no record.
    const QString longId(4096, QLatin1Char('i'));
    const QString longAddress(4096, QLatin1Char('a'));
    QTest::newRow("long ids and address texts are kept as given; a long name is no pen's")
        << QVector<Report>{added(longId, pen, true, longAddress),
                           added("y", pen + QString(4096, QLatin1Char(' ')), true, a), signal(longId, -40)}
        << QStringList{longId + "|VX Zaro Pen|" + longAddress + "|-40|paired"};
    // Endpoints are still recorded after the enumeration-completed report.
    QTest::newRow("an endpoint reported after the first enumeration")
        << QVector<Report>{enumerationCompleted(), added("pen", pen, true, a)}
        << QStringList{"pen|VX Zaro Pen|" + a + "||paired"};
    QTest::newRow("no address property gives an empty address")
        << QVector<Report>{addedWithoutAddress("pen", pen, true)} << QStringList{"pen|VX Zaro Pen|||paired"};
    QTest::newRow("the strength stays empty through a pairing-only update")
        << QVector<Report>{added("boot", bootloader, false, b), pairing("boot", false)}
        << QStringList{"boot|CalvoraOTA|" + b + "||unpaired"};
    // The empty string and 1.5 leave the earlier -61 in place, and the pairing update in between
    // does not touch the strength.
    QTest::newRow("the latest non-empty strength counts")
        << QVector<Report>{added("boot", bootloader, false, b), signal("boot", -58), pairing("boot", false),
                           signal("boot", -61), signal("boot", QString()), signal("boot", 1.5)}
        << QStringList{"boot|CalvoraOTA|" + b + "|-61|unpaired"};
    // Pairing updates change the flag but never the order: pen2 stays in front though it is now
    // unpaired.
    QTest::newRow("unpairing clears the flag and nothing moves")
        << QVector<Report>{added("pen1", pen, true, a), added("pen2", pen, true, c), pairing("pen2", false)}
        << QStringList{"pen2|VX Zaro Pen|" + c + "||unpaired", "pen1|VX Zaro Pen|" + a + "||paired"};
    // The flag is set by a true bool or by the text "true" (see the next row). "True" and "yes"
    // clear it.
    QTest::newRow("only the text true pairs")
        << QVector<Report>{added("pen1", pen, true, a), added("pen2", pen, true, c), pairing("pen1", "True"),
                           pairing("pen2", "yes")}
        << QStringList{"pen2|VX Zaro Pen|" + c + "||unpaired", "pen1|VX Zaro Pen|" + a + "||unpaired"};
    QTest::newRow("pairing later keeps the record where it is")
        << QVector<Report>{added("pen", pen, true, a), added("boot", bootloader, false, b), pairing("boot", true),
                           added("boot2", bootloader, false, d), pairing("boot2", QStringLiteral("true"))}
        << QStringList{"pen|VX Zaro Pen|" + a + "||paired", "boot|CalvoraOTA|" + b + "||paired",
                       "boot2|CalvoraOTA|" + d + "||paired"};
    QTest::newRow("an update never changes the address")
        << QVector<Report>{added("pen", pen, true, a), updated("pen", platform::DeviceProperty::DeviceAddress, c)}
        << QStringList{"pen|VX Zaro Pen|" + a + "||paired"};
    // Reports for an id with no record are dropped. The Headset never got a record, so its later
    // update and removal do nothing either.
    QTest::newRow("updates and removals of unknown ids change nothing")
        << QVector<Report>{added("pen", pen, true, a), added("x", QStringLiteral("Headset"), true, c),
                           signal("ghost", -40), pairing("ghost", false), removed("ghost"), signal("x", -40),
                           removed("x")}
        << QStringList{"pen|VX Zaro Pen|" + a + "||paired"};
    // Removal erases that one record, and the records after it close the gap.
    QTest::newRow("removal erases one record and the rest move up")
        << QVector<Report>{added("pen1", pen, true, a), added("pen2", pen, true, c),
                           added("boot", bootloader, false, b), removed("pen1")}
        << QStringList{"pen2|VX Zaro Pen|" + c + "||paired", "boot|CalvoraOTA|" + b + "||unpaired"};
    QTest::newRow("a removed endpoint that comes back is recorded again")
        << QVector<Report>{added("boot", bootloader, false, b), removed("boot"), added("boot", bootloader, false, b),
                           signal("boot", -58)}
        << QStringList{"boot|CalvoraOTA|" + b + "|-58|unpaired"};
    // Both records with the same id are kept, but updates and removals reach only the first match
    // from the front.
    QTest::newRow("duplicate ids: an update reaches only the front one")
        << QVector<Report>{added("dup", bootloader, false, b), added("dup", bootloader, false, d),
                           signal("dup", -50), pairing("dup", true)}
        << QStringList{"dup|CalvoraOTA|" + b + "|-50|paired", "dup|CalvoraOTA|" + d + "||unpaired"};
    QTest::newRow("duplicate ids: removal takes only the front one")
        << QVector<Report>{added("dup", bootloader, false, b), added("dup", bootloader, false, d),
                           signal("dup", -50), removed("dup")}
        << QStringList{"dup|CalvoraOTA|" + d + "||unpaired"};
    // The later paired duplicate is inserted in front, so it is now the one that takes the
    // updates.
    QTest::newRow("duplicate ids: a later paired one goes in front and takes the updates")
        << QVector<Report>{added("dup", bootloader, false, b), added("dup", pen, true, a), signal("dup", -50)}
        << QStringList{"dup|VX Zaro Pen|" + a + "|-50|paired", "dup|CalvoraOTA|" + b + "||unpaired"};
}

void TestDeviceTable::reportsShapeTheTable()
{
    QFETCH(QVector<Report>, script);
    QFETCH(QStringList, expected);

    // The backend holds only a weak reference, so locking it checks that the window's watcher
    // still exists.
    const std::shared_ptr<ScriptedWatcher> watcher = backend->watcher.lock();
    QVERIFY(watcher);
    play(*watcher, script);
    // The table is read only once waitForPlatformEvents has returned true.
    QVERIFY(waitForPlatformEvents());
    QCOMPARE(describe(VxFirmwareUpdateGuiProbe(*window).deviceList()), expected);
}

QTEST_MAIN(TestDeviceTable)
#include "tst_devicetable.moc"
