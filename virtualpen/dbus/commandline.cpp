/*
 * Turns the program's arguments into a CommandLine: the bus address, the timing record's file, and
 * the pen's settings with its link model and fault plan. Integer options are described once in a
 * table that serves both to register them and to check and apply their values. Values are layered
 * in order: defaults, the link preset, the integer options, then the flags and the colon-separated
 * fault options, so a later layer overwrites any field an earlier one set. A bad value stops
 * parsing with a message in error and no result.
 */
#include "virtualpen/dbus/commandline.h"

#include <QCommandLineParser>

#include <functional>

namespace virtualpen {

namespace {

// One integer option: its name, value name and help text, how a checked value lands in the
// settings, and the inclusive range from minimum to maximum that parse() enforces before apply
// runs.
struct IntOption
{
    const char *name;
    const char *valueName;
    const char *description;
    std::function<void(CommandLine &, qint64)> apply;
    qint64 minimum;
    qint64 maximum;
};

// A "0x" or "0X" prefix reads the rest as hex and anything else as decimal: "0x1F" gives 31, "-5"
// gives -5, and empty or non-numeric text gives null.
std::optional<qint64> number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2).toLongLong(&ok, 16)
                                                                                   : text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

// "A:B[:C]" with each part a number in range; fewer than the required parts is an error.
std::optional<QVector<qint64>> numbers(const QString &text, int required, int most, qint64 maximum)
{
    // For example, "7:3" with required 1 and most 3 gives {7, 3}. "1::2" fails, since an empty
    // part is not a number, and unlike the single options no part may be negative.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() < required || parts.size() > most)
        return std::nullopt;
    QVector<qint64> values;
    for (const QString &part : parts) {
        const auto value = number(part);
        if (!value || *value < 0 || *value > maximum)
            return std::nullopt;
        values.append(*value);
    }
    return values;
}

// Built once on first use and shared by registration and checking, so a name added here is both
// accepted and checked. wrong-checksum-offset is the one entry whose range admits negatives and
// the one that sets a second field.
const QVector<IntOption> &intOptions()
{
    static const QVector<IntOption> options{
        {"firmware-version", "N", "Firmware version of the pen's application at start (default 80).",
         [](CommandLine &c, qint64 v) { c.settings.pen.firmwareVersion = quint16(v); }, 0, 0xFFFF},
        {"connection-interval", "MS", "Link model: connection interval in ms.",
         [](CommandLine &c, qint64 v) { c.settings.pen.link.connectionIntervalMs = int(v); }, 0, 4000},
        {"packets-per-event", "N", "Link model: writes the pen takes per connection event.",
         [](CommandLine &c, qint64 v) { c.settings.pen.link.packetsPerEvent = int(v); }, 1, 100},
        {"answer-latency", "MS", "Link model: from a control point write to its answer.",
         [](CommandLine &c, qint64 v) { c.settings.pen.link.answerLatencyMs = int(v); }, 0, 60000},
        {"write-response-latency", "MS", "Link model: from taking a write request to its response.",
         [](CommandLine &c, qint64 v) { c.settings.pen.link.writeResponseLatencyMs = int(v); }, 0, 60000},
        {"mtu", "N", "ATT MTU of the link (default 23, at most 247); writes longer than MTU - 3 fail.",
         [](CommandLine &c, qint64 v) { c.settings.pen.link.attMtu = int(v); }, 23, 247},
        {"temporary-timeout", "S", "bluetoothd's TemporaryTimeout: an unpaired device unseen this long is forgotten (default 30).",
         [](CommandLine &c, qint64 v) { c.settings.temporaryTimeoutSeconds = int(v); }, 1, 86400},
        {"readvertise-delay", "MS", "How long a dropped link keeps the bootloader away (default 500).",
         [](CommandLine &c, qint64 v) { c.settings.pen.readvertiseDelayMs = int(v); }, 0, 600000},
        {"inactivity-timeout", "MS", "How long the bootloader waits for progress before it resets (default 120000).",
         [](CommandLine &c, qint64 v) { c.settings.pen.inactivityTimeoutMs = int(v); }, 1, 86400000},
        {"hardware-version", "N", "The bootloader's hardware version, checked against the init packet (default 52).",
         [](CommandLine &c, qint64 v) { c.settings.pen.hardwareVersion = quint32(v); }, 0, 0xFFFFFFFF},
        {"restart-delay", "MS", "How long the pen takes to restart between its modes.",
         [](CommandLine &c, qint64 v) { c.settings.pen.restartDelayMs = int(v); }, 0, 60000},
        {"rssi-delay", "MS", "How long the bootloader advertises before a scanner hears it.",
         [](CommandLine &c, qint64 v) { c.settings.pen.rssiDelayMs = int(v); }, 0, 60000},
        {"drop-notifications", "N", "Fault: the next N control point notifications are lost.",
         [](CommandLine &c, qint64 v) { c.settings.pen.faults.dropNextNotifications = int(v); }, 0, 1000000},
        {"notification-delay", "MS", "Fault: every control point notification comes this much later.",
         [](CommandLine &c, qint64 v) { c.settings.pen.faults.notificationDelayMs = int(v); }, 0, 600000},
        {"drop-every-nth-packet", "N", "Fault: packets N-1, 2N-1, ... never reach the bootloader.",
         [](CommandLine &c, qint64 v) { c.settings.pen.faults.dropEveryNthPacket = int(v); }, 0, 1000000},
        {"drop-packet", "INDEX", "Fault: this packet (from 0) never reaches the bootloader.",
         [](CommandLine &c, qint64 v) { c.settings.pen.faults.dropPacketIndex = int(v); }, 0, 100000000},
        {"wrong-checksum-offset", "DELTA", "Fault: the next checksum answer's offset is moved by DELTA bytes.",
         [](CommandLine &c, qint64 v) {
             // Giving any delta, even 0, switches the fault on.
             c.settings.pen.faults.wrongOffsetInNextChecksum = true;
             c.settings.pen.faults.wrongOffsetDelta = qint32(v);
         }, -1000000, 1000000},
        {"disconnect-at-byte", "N", "Fault: the link drops once N bytes of packets have arrived.",
         [](CommandLine &c, qint64 v) { c.settings.pen.faults.disconnectAtPacketBytes = v; }, 0, 100000000},
        {"slow-final-execute", "MS", "Fault: the answer to the Execute that completes the image comes MS later.",
         [](CommandLine &c, qint64 v) { c.settings.pen.faults.slowFinalExecuteMs = int(v); }, 0, 600000},
    };
    return options;
}

} // namespace

// Fields not set here keep LinkModel's own defaults, so the MTU, for one, is untouched by the
// preset.
LinkModel CommandLine::radioLink()
{
    LinkModel link;
    link.connectionIntervalMs = 30;
    link.packetsPerEvent = 4;
    link.answerLatencyMs = 15;
    link.writeResponseLatencyMs = 30;
    return link;
}

std::optional<CommandLine> CommandLine::parse(const QStringList &arguments, QString *error)
{
    // parse() reports errors through errorText() instead of ending the process, so they reach the
    // caller's error.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The virtual VX Zaro Pen on D-Bus: owns org.bluez on a bus and answers as bluetoothd 5.66 does,\n"
        "with one adapter (hci0), the paired pen, and its bootloader once the pen restarts into it.\n"
        "Prints a line for every thing the pen sees."));
    parser.addHelpOption();
    const QCommandLineOption bus(QStringLiteral("bus"), QStringLiteral("D-Bus address to serve on (default: the session bus)."),
                                 QStringLiteral("ADDRESS"));
    const QCommandLineOption link(QStringLiteral("link"),
                                  QStringLiteral("Link model preset: \"instant\" (no delays, the default) or \"radio\" "
                                                 "(a whole update in tens of seconds); the link options below "
                                                 "change single values."),
                                  QStringLiteral("PRESET"));
    const QCommandLineOption timingRecord(
        QStringLiteral("timing-record"),
        QStringLiteral("Writes a line to FILE for every method call the pen takes and every signal it emits, "
                       "stamped in microseconds on the pen's clock, for timing round trips from outside "
                       "(complete once the pen has stopped). The activity lines stay as they are."),
        QStringLiteral("FILE"));
    parser.addOption(bus);
    parser.addOption(link);
    parser.addOption(timingRecord);
    for (const IntOption &option : intOptions())
        parser.addOption({QString::fromLatin1(option.name), QString::fromLatin1(option.description),
                          QString::fromLatin1(option.valueName)});
    const QCommandLineOption neverNotify(QStringLiteral("never-notify"),
                                         QStringLiteral("Fault: no control point notification ever arrives."));
    const QCommandLineOption neverRestart(QStringLiteral("never-restart"),
                                          QStringLiteral("Fault: the application ignores the command to restart "
                                                         "into its bootloader."));
    const QCommandLineOption corrupt(QStringLiteral("corrupt-packet"),
                                     QStringLiteral("Fault: one byte of packet INDEX changes on its way in "
                                                    "(XOR with MASK, default 0xff; OFFSET default 0)."),
                                     QStringLiteral("INDEX[:OFFSET[:MASK]]"));
    const QCommandLineOption truncate(QStringLiteral("truncate-answer"),
                                      QStringLiteral("Fault: every answer to OPCODE is cut to LENGTH bytes."),
                                      QStringLiteral("OPCODE:LENGTH"));
    const QCommandLineOption malform(QStringLiteral("malform-answer"),
                                     QStringLiteral("Fault: every answer to OPCODE is malformed: KIND 0 puts a wrong "
                                                    "response code, 1 echoes a wrong opcode."),
                                     QStringLiteral("OPCODE:KIND"));
    const QCommandLineOption force(QStringLiteral("force-result"),
                                   QStringLiteral("Fault: every request with OPCODE is refused with RESULT (and "
                                                  "EXTENDED after 0x0b), e.g. 0x04:0x0a refuses Execute."),
                                   QStringLiteral("OPCODE:RESULT[:EXTENDED]"));
    for (const QCommandLineOption &option : {neverNotify, neverRestart, corrupt, truncate, malform, force})
        parser.addOption(option);

    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    // showHelp() prints the help and ends the process with status 0, so nothing below runs after
    // --help.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first());
        return std::nullopt;
    }

    CommandLine result;
    result.busAddress = parser.value(bus);
    result.timingRecordFile = parser.value(timingRecord);
    // An empty value, as in "--timing-record=", names no file and is refused here.
    if (parser.isSet(timingRecord) && result.timingRecordFile.isEmpty()) {
        *error = QStringLiteral("--timing-record takes a file name");
        return std::nullopt;
    }
    // "instant" leaves the link as the default settings have it. "radio" also sets restartDelayMs
    // to 1000 and rssiDelayMs to 500. The preset comes before the integer options, so "--link
    // radio --connection-interval 50" keeps the other radio values with an interval of 50.
    if (parser.isSet(link)) {
        const QString preset = parser.value(link);
        if (preset == QLatin1String("radio"))
            result.settings.pen.link = radioLink();
        else if (preset != QLatin1String("instant")) {
            *error = QStringLiteral("--link takes \"instant\" or \"radio\", not \"%1\"").arg(preset);
            return std::nullopt;
        }
        if (preset == QLatin1String("radio")) {
            result.settings.pen.restartDelayMs = 1000;
            result.settings.pen.rssiDelayMs = 500;
        }
    }
    for (const IntOption &option : intOptions()) {
        const QString name = QString::fromLatin1(option.name);
        if (!parser.isSet(name))
            continue;
        const auto value = number(parser.value(name));
        // The range is inclusive and checked on the parsed number, so "--mtu 0xF7" passes as 247
        // while "--mtu 300" fails with "--mtu takes a number from 23 to 247, not "300"".
        if (!value || *value < option.minimum || *value > option.maximum) {
            *error = QStringLiteral("--%1 takes a number from %2 to %3, not \"%4\"")
                         .arg(name).arg(option.minimum).arg(option.maximum).arg(parser.value(name));
            return std::nullopt;
        }
        option.apply(result, *value);
    }
    FaultPlan &faults = result.settings.pen.faults;
    // Both flags are written whether set or not, so an absent flag always leaves false.
    faults.dropAllNotifications = parser.isSet(neverNotify);
    faults.neverRestartToBootloader = parser.isSet(neverRestart);
    if (parser.isSet(corrupt)) {
        // numbers() caps every part at 100000000, and the mask is checked against one byte on its
        // own. "7" gives index 7, offset 0 and mask 0xFF; "7:3:0x01" gives offset 3 and mask 1.
        const auto parts = numbers(parser.value(corrupt), 1, 3, 100000000);
        if (!parts || (parts->size() == 3 && parts->at(2) > 0xFF)) {
            *error = QStringLiteral("--corrupt-packet takes INDEX[:OFFSET[:MASK]]");
            return std::nullopt;
        }
        faults.corruptPacketIndex = int(parts->at(0));
        faults.corruptByteOffset = parts->size() > 1 ? int(parts->at(1)) : 0;
        faults.corruptXorMask = parts->size() > 2 ? quint8(parts->at(2)) : 0xFF;
    }
    if (parser.isSet(truncate)) {
        // Exactly two parts, each at most 0xFF, so a truncation length above 255 is refused.
        const auto parts = numbers(parser.value(truncate), 2, 2, 0xFF);
        if (!parts) {
            *error = QStringLiteral("--truncate-answer takes OPCODE:LENGTH");
            return std::nullopt;
        }
        faults.truncateAnswerOpcode = quint8(parts->at(0));
        faults.truncateAnswerTo = int(parts->at(1));
    }
    if (parser.isSet(malform)) {
        const auto parts = numbers(parser.value(malform), 2, 2, 0xFF);
        // Both parts must fit a byte and the kind must be 0 or 1; "0x03:1" picks WrongOpcodeEcho
        // for opcode 3.
        if (!parts || parts->at(1) > 1) {
            *error = QStringLiteral("--malform-answer takes OPCODE:KIND with KIND 0 or 1");
            return std::nullopt;
        }
        faults.malformAnswerOpcode = quint8(parts->at(0));
        faults.malformKind = parts->at(1) == 0 ? MalformedAnswer::WrongResponseCode : MalformedAnswer::WrongOpcodeEcho;
    }
    if (parser.isSet(force)) {
        // "0x04:0x0a" sets opcode 4 and result 10 with extended error 0. A third part sets the
        // extended error whatever the result is.
        const auto parts = numbers(parser.value(force), 2, 3, 0xFF);
        if (!parts) {
            *error = QStringLiteral("--force-result takes OPCODE:RESULT[:EXTENDED]");
            return std::nullopt;
        }
        faults.forcedResultOpcode = quint8(parts->at(0));
        faults.forcedResult = quint8(parts->at(1));
        faults.forcedExtendedError = parts->size() > 2 ? quint8(parts->at(2)) : 0;
    }
    return result;
}

} // namespace virtualpen
