// vx-virtual-pen's command line: each option reaches the pen's configuration, every bad value
// is refused with a message, --help lists the faults, and --timing-record keeps a record the
// benchmarks can read.
#include "penbus.h"

#include "virtualpen/dbus/bustimingentry.h"
#include "virtualpen/dbus/commandline.h"

#include <QDBusArgument>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using virtualpen::BusTimingEntry;
using virtualpen::CommandLine;

namespace {

// Interface of every characteristic call and Value change checked below.
const QString characteristic1 = QStringLiteral("org.bluez.GattCharacteristic1");
// Characteristic of the bootloader device whose writes and Value changes the timing test counts.
const QString controlPointPath = PenBus::bootloaderPath() + QStringLiteral("/service000e/char000f");

} // namespace

// Checks CommandLine::parse directly, runs the pen binary for --help and for its exit codes, and
// reads the record that --timing-record writes.
class TestDbusPenCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void optionsReachThePen();
    void badValuesAreRefused_data();
    void badValuesAreRefused();
    void helpListsTheFaultsAndExits();
    void theTimingRecordStampsCallsAndSignalsOnThePensClock();
    void aTimingRecordThatCannotBeWrittenEndsInFailure();
    void linesThatAreNotTheRecordsAreRefused_data();
    void linesThatAreNotTheRecordsAreRefused();
};

// Parses one full command line and checks that each option lands in the settings, then checks the
// defaults of a bare command line.
void TestDbusPenCommandLine::optionsReachThePen()
{
    QString error;
    // The first element stands as the program name, as argv[0] would.
    const auto parsed = CommandLine::parse(
        {QStringLiteral("vx-virtual-pen"), QStringLiteral("--bus"), QStringLiteral("unix:path=/tmp/x"),
         QStringLiteral("--link"), QStringLiteral("radio"), QStringLiteral("--packets-per-event"), QStringLiteral("2"),
         QStringLiteral("--firmware-version"), QStringLiteral("0x63"), QStringLiteral("--never-notify"),
         QStringLiteral("--disconnect-at-byte"), QStringLiteral("4096"), QStringLiteral("--force-result"),
         QStringLiteral("0x04:0x0b:0x05"), QStringLiteral("--corrupt-packet"), QStringLiteral("7:3"),
         QStringLiteral("--malform-answer"), QStringLiteral("3:1"), QStringLiteral("--mtu"), QStringLiteral("247"),
         QStringLiteral("--timing-record"), QStringLiteral("/tmp/pen.timing")},
        &error);
    QVERIFY2(parsed, qPrintable(error));
    QCOMPARE(parsed->busAddress, QStringLiteral("unix:path=/tmp/x"));
    QCOMPARE(parsed->timingRecordFile, QStringLiteral("/tmp/pen.timing"));
    const virtualpen::PenConfig &pen = parsed->settings.pen;
    // The version is given in hex: 0x63 is 99.
    QCOMPARE(pen.firmwareVersion, quint16(99));
    // The preset gives a radio's interval; a single option then changes one value of it.
    QCOMPARE(pen.link.connectionIntervalMs, CommandLine::radioLink().connectionIntervalMs);
    QVERIFY(pen.link.connectionIntervalMs > 0);
    QCOMPARE(pen.link.packetsPerEvent, 2);
    QVERIFY(pen.faults.dropAllNotifications);
    QCOMPARE(pen.faults.disconnectAtPacketBytes.value_or(-1), qint64(4096));
    // --force-result splits into opcode, result and extended error, read in that order from the
    // three fields.
    QCOMPARE(pen.faults.forcedResultOpcode.value_or(0), quint8(0x04));
    QCOMPARE(pen.faults.forcedResult, quint8(0x0b));
    QCOMPARE(pen.faults.forcedExtendedError, quint8(0x05));
    // With only two fields, --corrupt-packet takes an index and a byte offset, and the mask
    // defaults to 0xff.
    QCOMPARE(pen.faults.corruptPacketIndex, 7);
    QCOMPARE(pen.faults.corruptByteOffset, 3);
    QCOMPARE(pen.faults.corruptXorMask, quint8(0xff));
    QCOMPARE(pen.faults.malformAnswerOpcode.value_or(0), quint8(3));
    // Kind 1 of --malform-answer selects WrongOpcodeEcho for opcode 3.
    QCOMPARE(pen.faults.malformKind, virtualpen::MalformedAnswer::WrongOpcodeEcho);
    QCOMPARE(pen.link.attMtu, 247);
    // A fault that was not asked for stays off.
    QVERIFY(!pen.faults.neverRestartToBootloader);

    const auto plain = CommandLine::parse({QStringLiteral("vx-virtual-pen")}, &error);
    QVERIFY(plain);
    QVERIFY(plain->busAddress.isEmpty());
    QVERIFY(plain->timingRecordFile.isEmpty());
    // Without --link, the connection interval stays at 0.
    QCOMPARE(plain->settings.pen.link.connectionIntervalMs, 0);
    QCOMPARE(plain->settings.pen.firmwareVersion, quint16(80));
    QCOMPARE(plain->settings.pen.link.attMtu, 23);
}

// Each row gives the extra arguments and a piece of text the error message must contain, mostly
// the option that was refused.
void TestDbusPenCommandLine::badValuesAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--frobnicate")} << QStringLiteral("frobnicate");
    QTest::newRow("not a number") << QStringList{QStringLiteral("--firmware-version"), QStringLiteral("eighty")}
                                  << QStringLiteral("--firmware-version");
    QTest::newRow("version too large") << QStringList{QStringLiteral("--firmware-version"), QStringLiteral("65536")}
                                       << QStringLiteral("--firmware-version");
    QTest::newRow("mtu below the minimum") << QStringList{QStringLiteral("--mtu"), QStringLiteral("22")}
                                           << QStringLiteral("--mtu");
    QTest::newRow("mtu above the bootloader's") << QStringList{QStringLiteral("--mtu"), QStringLiteral("248")}
                                                << QStringLiteral("--mtu");
    // Four hundred nines overflow any integer type and must be refused, not wrapped around.
    QTest::newRow("huge number") << QStringList{QStringLiteral("--drop-packet"), QString(400, QLatin1Char('9'))}
                                 << QStringLiteral("--drop-packet");
    QTest::newRow("unknown preset") << QStringList{QStringLiteral("--link"), QStringLiteral("carrier-pigeon")}
                                    << QStringLiteral("--link");
    QTest::newRow("result without opcode") << QStringList{QStringLiteral("--force-result"), QStringLiteral("0x0a")}
                                           << QStringLiteral("--force-result");
    // The third field is the XOR mask, and 300 does not fit in a byte.
    QTest::newRow("mask over a byte") << QStringList{QStringLiteral("--corrupt-packet"), QStringLiteral("1:2:300")}
                                      << QStringLiteral("--corrupt-packet");
    QTest::newRow("malform kind") << QStringList{QStringLiteral("--malform-answer"), QStringLiteral("3:2")}
                                  << QStringLiteral("--malform-answer");
    // An empty file name is refused just like a missing value.
    QTest::newRow("timing record without a file") << QStringList{QStringLiteral("--timing-record"), QString()}
                                                  << QStringLiteral("--timing-record");
    QTest::newRow("stray argument") << QStringList{QStringLiteral("pen")} << QStringLiteral("unexpected argument");
}

void TestDbusPenCommandLine::badValuesAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QString error;
    // The program name is prepended, so every row's arguments are parsed as real options.
    QVERIFY(!CommandLine::parse(QStringList{QStringLiteral("vx-virtual-pen")} + arguments, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
}

// --help exits with 0 and names each fault option; a bad value exits with 2 and names the option
// on stderr.
void TestDbusPenCommandLine::helpListsTheFaultsAndExits()
{
    QProcess program;
    program.start(QStringLiteral(VX_VIRTUAL_PEN), {QStringLiteral("--help")});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
    const QString help = QString::fromUtf8(program.readAllStandardOutput());
    for (const char *option : {"--bus", "--link", "--firmware-version", "--never-notify", "--disconnect-at-byte",
                               "--force-result", "--drop-packet", "--corrupt-packet", "--slow-final-execute",
                               "--never-restart", "--timing-record"})
        QVERIFY2(help.contains(QLatin1String(option)), option);

    program.start(QStringLiteral(VX_VIRTUAL_PEN), {QStringLiteral("--mtu"), QStringLiteral("1")});
    QVERIFY(program.waitForFinished(20000));
    // Exit code 2 sets refused arguments apart from the exit code 1 of a record file that cannot
    // be opened.
    QCOMPARE(program.exitCode(), 2);
    QVERIFY(QString::fromUtf8(program.readAllStandardError()).contains(QStringLiteral("--mtu")));
}

// Runs a full pen with --timing-record through connection, bootloader and eight requests. It then
// checks every line's format and round-trip, the stamp order, that each request is followed by its
// Value answer, and the stdout format.
void TestDbusPenCommandLine::theTimingRecordStampsCallsAndSignalsOnThePensClock()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString recordFile = folder.filePath(QStringLiteral("pen.timing"));
    PenBus bus;
    QVERIFY(bus.start({QStringLiteral("--timing-record"), recordFile}));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    // Notifications are turned on first, so each request's answer arrives as a Value change on the
    // control point.
    QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify")).type(), QDBusMessage::ReplyMessage);
    const int requests = 8;
    for (int i = 0; i < requests; ++i) {
        QCOMPARE(bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                          {QByteArray("\x06\x01", 2), PenBus::options({{QStringLiteral("type"), QStringLiteral("request")}})})
                     .type(),
                 QDBusMessage::ReplyMessage);
    }
    // Counts every Value change on the control point since recording began; one answer too many
    // fails as well, because the count must equal requests.
    QVERIFY(PenBus::waitUntil([&] {
        int answers = 0;
        for (const QDBusMessage &signal : bus.received())
            answers += PenBus::isPropertyChange(signal, controlPointPath, QStringLiteral("Value")) ? 1 : 0;
        return answers == requests;
    }));
    // Complete once the pen has stopped.
    QVERIFY2(bus.stopPen(), qPrintable(bus.penOutput()));

    QFile file(recordFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // A file that ends in a newline splits into lines plus one empty last element.
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Each request adds at least a call line and a signal line, and the empty last element is one
    // more.
    QVERIFY(lines.size() > 2 * requests);
    QVERIFY(lines.last().isEmpty()); // every line ends
    // A stamp, then either call with the sender's unique name or signal, then a path, an interface
    // and a member, with two optional fields for the properties interface and the changed names.
    const QRegularExpression format(QStringLiteral("^\\d+ (call :\\S+|signal) /\\S* \\S+ \\S+( \\S+ \\S+)?$"));
    QVector<BusTimingEntry> entries;
    for (const QByteArray &line : lines.mid(0, lines.size() - 1)) {
        QVERIFY2(format.match(QString::fromUtf8(line)).hasMatch(), line.constData());
        const auto entry = BusTimingEntry::parse(line);
        QVERIFY2(entry, line.constData());
        // Parsing and writing back must give the very same bytes.
        QCOMPARE(entry->toLine(), line);
        // In the order of their stamps, on one clock.
        if (!entries.isEmpty())
            QVERIFY2(entry->at >= entries.last().at, line.constData());
        entries.append(*entry);
    }

    // Each request is the client's call, and its answer a PropertiesChanged carrying Value after it.
    const QString client = bus.client().baseService();
    int answered = 0;
    for (int i = 0; i < entries.size(); ++i) {
        const BusTimingEntry &call = entries.at(i);
        if (call.kind != BusTimingEntry::Kind::Call || call.path != controlPointPath || call.member != QLatin1String("WriteValue"))
            continue;
        QCOMPARE(call.sender, client);
        QCOMPARE(call.interface, characteristic1);
        // Takes the first PropertiesChanged on the control point that comes after this call.
        const auto answer = std::find_if(entries.begin() + i + 1, entries.end(), [](const BusTimingEntry &entry) {
            return entry.isPropertiesChanged() && entry.path == controlPointPath;
        });
        QVERIFY(answer != entries.end());
        QCOMPARE(answer->propertiesInterface, characteristic1);
        QCOMPARE(answer->changed, QStringList{QStringLiteral("Value")});
        ++answered;
    }
    QCOMPARE(answered, requests);
    // The link's own signals are there too, with the properties they carry.
    QVERIFY(std::any_of(entries.begin(), entries.end(), [](const BusTimingEntry &entry) {
        return entry.isPropertiesChanged() && entry.path == PenBus::bootloaderPath()
               && entry.changed.contains(QStringLiteral("Connected"));
    }));
    // Microseconds, not milliseconds scaled up: dozens of stamps cannot all fall on whole ones.
    QVERIFY(std::any_of(entries.begin(), entries.end(), [](const BusTimingEntry &entry) { return entry.at % 1000 != 0; }));

    // The activity lines stay as they were: stamped to the millisecond, nothing of the record.
    const QStringList activity = bus.penOutput().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!activity.isEmpty());
    // Each output line starts with bracketed seconds that have exactly three decimals.
    const QRegularExpression activityLine(QStringLiteral("^\\[ *\\d+\\.\\d{3}\\] \\S"));
    for (const QString &line : activity)
        QVERIFY2(activityLine.match(line).hasMatch(), qPrintable(line));
}

// Two failures: an open that fails stops the pen before it serves, and a write that fails is
// reported when the pen stops.
void TestDbusPenCommandLine::aTimingRecordThatCannotBeWrittenEndsInFailure()
{
    // A file that cannot be made: the pen does not start.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The subfolder does not exist, so the file cannot be created.
    const QString unwritable = folder.filePath(QStringLiteral("missing/pen.timing"));
    QProcess program;
    program.start(QStringLiteral(VX_VIRTUAL_PEN), {QStringLiteral("--timing-record"), unwritable});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    // Exit code 1 here, unlike the 2 for a refused argument.
    QCOMPARE(program.exitCode(), 1);
    QVERIFY(QString::fromUtf8(program.readAllStandardError()).contains(unwritable));

    // A record whose lines do not all reach the disk: the pen serves, and says so as it stops.
    PenBus bus;
    // Writes to /dev/full fail with no space left, while opening it succeeds.
    QVERIFY(bus.start({QStringLiteral("--timing-record"), QStringLiteral("/dev/full")}));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    // stopPen reports false because the pen does not exit with code 0.
    QVERIFY(!bus.stopPen());
    QVERIFY2(bus.penOutput().contains(QStringLiteral("the timing record /dev/full is incomplete")),
             qPrintable(bus.penOutput()));
}

// Each row is one line that BusTimingEntry::parse must refuse.
void TestDbusPenCommandLine::linesThatAreNotTheRecordsAreRefused_data()
{
    QTest::addColumn<QByteArray>("line");
    // Path, interface and member of a PropertiesChanged line, reused by the properties-missing
    // row.
    const QByteArray changed("/org/bluez/hci0/dev_C0_FF_EE_00_00_11/service000e/char000f "
                             "org.freedesktop.DBus.Properties PropertiesChanged");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("a stamp alone") << QByteArray("1234");
    QTest::newRow("stamp not a number") << QByteArray("12x4 signal / org.freedesktop.DBus.ObjectManager InterfacesAdded");
    QTest::newRow("negative stamp") << QByteArray("-5 signal / org.freedesktop.DBus.ObjectManager InterfacesAdded");
    QTest::newRow("neither call nor signal") << QByteArray("5 reply :1.4 / org.bluez.Adapter1 StartDiscovery");
    QTest::newRow("call without its sender") << QByteArray("5 call / org.bluez.Adapter1 StartDiscovery");
    // A call line already has its two optional fields taken by nothing, so one more field after
    // the member is refused.
    QTest::newRow("call with a field more") << QByteArray("5 call :1.4 / org.bluez.Adapter1 StartDiscovery x");
    // The double space leaves an empty field between the sender and the path.
    QTest::newRow("a field left empty") << QByteArray("5 call :1.4  / org.bluez.Adapter1 StartDiscovery");
    // A PropertiesChanged line that has the properties interface but no list of changed names.
    QTest::newRow("properties missing") << QByteArray("5 signal ") + changed + " org.bluez.GattCharacteristic1";
    // Only PropertiesChanged may carry the two extra fields.
    QTest::newRow("another signal with properties")
        << QByteArray("5 signal / org.freedesktop.DBus.ObjectManager InterfacesAdded org.bluez.Device1 Name");
}

void TestDbusPenCommandLine::linesThatAreNotTheRecordsAreRefused()
{
    QFETCH(QByteArray, line);
    QVERIFY(!BusTimingEntry::parse(line));
}

// QTEST_GUILESS_MAIN provides a QCoreApplication, whose event loop PenBus::waitUntil and the
// signal waits need.
QTEST_GUILESS_MAIN(TestDbusPenCommandLine)
#include "tst_dbuspencommandline.moc"
