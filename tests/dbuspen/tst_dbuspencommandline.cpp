// vx-virtual-pen's command line: each option reaches the pen's configuration, every bad value
// is refused with a message, and --help lists the faults.
#include "virtualpen/dbus/commandline.h"

#include <QProcess>
#include <QTest>

using virtualpen::CommandLine;

class TestDbusPenCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void optionsReachThePen();
    void badValuesAreRefused_data();
    void badValuesAreRefused();
    void helpListsTheFaultsAndExits();
};

void TestDbusPenCommandLine::optionsReachThePen()
{
    QString error;
    const auto parsed = CommandLine::parse(
        {QStringLiteral("vx-virtual-pen"), QStringLiteral("--bus"), QStringLiteral("unix:path=/tmp/x"),
         QStringLiteral("--link"), QStringLiteral("radio"), QStringLiteral("--packets-per-event"), QStringLiteral("2"),
         QStringLiteral("--firmware-version"), QStringLiteral("0x63"), QStringLiteral("--never-notify"),
         QStringLiteral("--disconnect-at-byte"), QStringLiteral("4096"), QStringLiteral("--force-result"),
         QStringLiteral("0x04:0x0b:0x05"), QStringLiteral("--corrupt-packet"), QStringLiteral("7:3"),
         QStringLiteral("--malform-answer"), QStringLiteral("3:1"), QStringLiteral("--mtu"), QStringLiteral("247")},
        &error);
    QVERIFY2(parsed, qPrintable(error));
    QCOMPARE(parsed->busAddress, QStringLiteral("unix:path=/tmp/x"));
    const virtualpen::PenConfig &pen = parsed->settings.pen;
    QCOMPARE(pen.firmwareVersion, quint16(99));
    // The preset gives a radio's interval; a single option then changes one value of it.
    QCOMPARE(pen.link.connectionIntervalMs, CommandLine::radioLink().connectionIntervalMs);
    QVERIFY(pen.link.connectionIntervalMs > 0);
    QCOMPARE(pen.link.packetsPerEvent, 2);
    QVERIFY(pen.faults.dropAllNotifications);
    QCOMPARE(pen.faults.disconnectAtPacketBytes.value_or(-1), qint64(4096));
    QCOMPARE(pen.faults.forcedResultOpcode.value_or(0), quint8(0x04));
    QCOMPARE(pen.faults.forcedResult, quint8(0x0b));
    QCOMPARE(pen.faults.forcedExtendedError, quint8(0x05));
    QCOMPARE(pen.faults.corruptPacketIndex, 7);
    QCOMPARE(pen.faults.corruptByteOffset, 3);
    QCOMPARE(pen.faults.corruptXorMask, quint8(0xff));
    QCOMPARE(pen.faults.malformAnswerOpcode.value_or(0), quint8(3));
    QCOMPARE(pen.faults.malformKind, virtualpen::MalformedAnswer::WrongOpcodeEcho);
    QCOMPARE(pen.link.attMtu, 247);
    QVERIFY(!pen.faults.neverRestartToBootloader);

    const auto plain = CommandLine::parse({QStringLiteral("vx-virtual-pen")}, &error);
    QVERIFY(plain);
    QVERIFY(plain->busAddress.isEmpty());
    QCOMPARE(plain->settings.pen.link.connectionIntervalMs, 0);
    QCOMPARE(plain->settings.pen.firmwareVersion, quint16(80));
    QCOMPARE(plain->settings.pen.link.attMtu, 23);
}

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
    QTest::newRow("huge number") << QStringList{QStringLiteral("--drop-packet"), QString(400, QLatin1Char('9'))}
                                 << QStringLiteral("--drop-packet");
    QTest::newRow("unknown preset") << QStringList{QStringLiteral("--link"), QStringLiteral("carrier-pigeon")}
                                    << QStringLiteral("--link");
    QTest::newRow("result without opcode") << QStringList{QStringLiteral("--force-result"), QStringLiteral("0x0a")}
                                           << QStringLiteral("--force-result");
    QTest::newRow("mask over a byte") << QStringList{QStringLiteral("--corrupt-packet"), QStringLiteral("1:2:300")}
                                      << QStringLiteral("--corrupt-packet");
    QTest::newRow("malform kind") << QStringList{QStringLiteral("--malform-answer"), QStringLiteral("3:2")}
                                  << QStringLiteral("--malform-answer");
    QTest::newRow("stray argument") << QStringList{QStringLiteral("pen")} << QStringLiteral("unexpected argument");
}

void TestDbusPenCommandLine::badValuesAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QString error;
    QVERIFY(!CommandLine::parse(QStringList{QStringLiteral("vx-virtual-pen")} + arguments, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TestDbusPenCommandLine::helpListsTheFaultsAndExits()
{
    QProcess program;
    program.start(QStringLiteral(VX_VIRTUAL_PEN), {QStringLiteral("--help")});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
    const QString help = QString::fromUtf8(program.readAllStandardOutput());
    for (const char *option : {"--bus", "--link", "--firmware-version", "--never-notify", "--disconnect-at-byte",
                               "--force-result", "--drop-packet", "--corrupt-packet", "--slow-final-execute",
                               "--never-restart"})
        QVERIFY2(help.contains(QLatin1String(option)), option);

    program.start(QStringLiteral(VX_VIRTUAL_PEN), {QStringLiteral("--mtu"), QStringLiteral("1")});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 2);
    QVERIFY(QString::fromUtf8(program.readAllStandardError()).contains(QStringLiteral("--mtu")));
}

QTEST_GUILESS_MAIN(TestDbusPenCommandLine)
#include "tst_dbuspencommandline.moc"
