// A whole update of the virtual pen through its D-Bus face, written with plain messages as
// any client of bluetoothd would: the init packet and the image go to the bootloader, which
// restarts into the application with the package's version; faults chosen on the command
// line end the update without a hang.
#include "penbus.h"
#include "testpackage.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QTest>
#include <QtEndian>

#include <zlib.h>

namespace {

const QString characteristic1 = QStringLiteral("org.bluez.GattCharacteristic1");
const QString device1 = QStringLiteral("org.bluez.Device1");
const QString pnpIdPath = PenBus::applicationPath() + QStringLiteral("/service000e/char000f");
const QString controlPointPath = PenBus::bootloaderPath() + QStringLiteral("/service000e/char000f");
const QString packetPath = PenBus::bootloaderPath() + QStringLiteral("/service000e/char0012");

QVariant typed(const char *type)
{
    return PenBus::options({{QStringLiteral("type"), QString::fromLatin1(type)}});
}

quint32 crcOf(const QByteArray &bytes)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

// The client side of the object protocol over D-Bus; answers are the control point's
// PropertiesChanged of Value.
class DbusDfuClient
{
public:
    explicit DbusDfuClient(PenBus &bus) : m_bus(bus) {}

    // The answer to one request, or an empty array with the reason in error.
    QByteArray request(const QByteArray &bytes, int boundMs = scaledBoundMs(5000))
    {
        const int from = m_bus.received().size();
        const QDBusMessage reply = m_bus.call(controlPointPath, characteristic1, QStringLiteral("WriteValue"),
                                              {bytes, typed("request")});
        if (reply.type() != QDBusMessage::ReplyMessage) {
            error = reply.errorName() + QLatin1Char(' ') + reply.errorMessage();
            return {};
        }
        QByteArray answer;
        const auto answered = [&] {
            const int at = m_bus.findSignal([](const QDBusMessage &s) {
                return PenBus::isPropertyChange(s, controlPointPath, QStringLiteral("Value"));
            }, from);
            if (at < 0)
                return false;
            answer = qdbus_cast<QVariantMap>(m_bus.received().at(at).arguments().at(1).value<QDBusArgument>())
                         .value(QStringLiteral("Value")).toByteArray();
            return true;
        };
        if (!PenBus::waitUntil(answered, boundMs)) {
            error = QStringLiteral("no answer to %1").arg(QString::fromLatin1(bytes.toHex()));
            return {};
        }
        return answer;
    }

    bool sendObject(quint8 type, const QByteArray &object, const QByteArray &sentBefore)
    {
        QByteArray create(6, '\0');
        create[0] = 0x01;
        create[1] = char(type);
        qToLittleEndian<quint32>(quint32(object.size()), create.data() + 2);
        if (!expectSuccess(request(create), 0x01))
            return false;
        for (int at = 0; at < object.size(); at += 20) {
            const QDBusMessage reply = m_bus.call(packetPath, characteristic1, QStringLiteral("WriteValue"),
                                                  {object.mid(at, 20), typed("command")});
            if (reply.type() != QDBusMessage::ReplyMessage) {
                error = reply.errorMessage();
                return false;
            }
        }
        const QByteArray checksum = request(QByteArray(1, '\x03'));
        if (!expectSuccess(checksum, 0x03) || checksum.size() != 11)
            return false;
        const QByteArray sent = sentBefore + object;
        if (qFromLittleEndian<quint32>(checksum.constData() + 3) != quint32(sent.size())
            || qFromLittleEndian<quint32>(checksum.constData() + 7) != crcOf(sent)) {
            error = QStringLiteral("checksum answer %1 does not match").arg(QString::fromLatin1(checksum.toHex()));
            return false;
        }
        return expectSuccess(request(QByteArray(1, '\x04'), scaledBoundMs(20000)), 0x04);
    }

    bool update(const QByteArray &initPacket, const QByteArray &image)
    {
        const QDBusMessage started = m_bus.call(controlPointPath, characteristic1, QStringLiteral("StartNotify"));
        if (started.type() != QDBusMessage::ReplyMessage) {
            error = started.errorMessage();
            return false;
        }
        if (!expectSuccess(request(QByteArray("\x02\x00\x00", 3)), 0x02)
            || !expectSuccess(request(QByteArray("\x06\x01", 2)), 0x06)
            || !sendObject(0x01, initPacket, {}))
            return false;
        const QByteArray select = request(QByteArray("\x06\x02", 2));
        if (!expectSuccess(select, 0x06) || select.size() != 15)
            return false;
        const int maxSize = int(qFromLittleEndian<quint32>(select.constData() + 3));
        for (int at = 0; at < image.size(); at += maxSize) {
            if (!sendObject(0x02, image.mid(at, maxSize), image.left(at)))
                return false;
        }
        return true;
    }

    QString error;

private:
    bool expectSuccess(const QByteArray &answer, quint8 opcode)
    {
        if (answer.size() >= 3 && answer.at(0) == '\x60' && quint8(answer.at(1)) == opcode && answer.at(2) == '\x01')
            return true;
        if (error.isEmpty())
            error = QStringLiteral("answer %1 to opcode %2").arg(QString::fromLatin1(answer.toHex())).arg(opcode);
        return false;
    }

    PenBus &m_bus;
};

quint16 readVersion(PenBus &bus)
{
    const QByteArray value = bus.call(pnpIdPath, characteristic1, QStringLiteral("ReadValue"), {PenBus::options()})
                                 .arguments().value(0).toByteArray();
    return value.size() == 7 ? qFromLittleEndian<quint16>(value.constData() + 5) : 0;
}

} // namespace

class TestDbusPenUpdate : public QObject
{
    Q_OBJECT

private slots:
    void theWholePackageUpdatesThePen();
    void faultsEndTheUpdateWithoutAHang_data();
    void faultsEndTheUpdateWithoutAHang();
    void afterALostLinkTheClientReconnectsAndItsSessionHolds();
};

void TestDbusPenUpdate::theWholePackageUpdatesThePen()
{
    PenBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QCOMPARE(readVersion(bus), quint16(80));
    QVERIFY(bus.enterBootloader());

    DbusDfuClient client(bus);
    QVERIFY2(client.update(TestPackage::shippedInitPacket(), TestPackage::shippedImage()), qPrintable(client.error));

    // The bootloader restarts into the new application: its link drops, the pen comes back.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.findSignal([](const QDBusMessage &s) {
                   return PenBus::isPropertyChange(s, PenBus::bootloaderPath(), QStringLiteral("Connected"), false);
               }) >= 0;
    }));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(readVersion(bus) > 80);
    const QString log = bus.penOutput();
    QVERIFY2(log.contains(QStringLiteral("Execute: success")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("data, 135 bytes in 7 packets")));
}

void TestDbusPenUpdate::faultsEndTheUpdateWithoutAHang_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<QRegularExpression>("failure");
    QTest::newRow("never notifying") << QStringList{QStringLiteral("--never-notify")}
                                     << QRegularExpression(QStringLiteral("^no answer"));
    // The pen takes write commands after it has answered them, so the link goes down either
    // under a later write ("Not connected") or, when the client is quicker than the pen and
    // already waits for its checksum, under that request, which fails as an ATT request in
    // flight does (0x0e): which one depends only on timing.
    QTest::newRow("disconnect mid-image")
        << QStringList{QStringLiteral("--disconnect-at-byte"), QStringLiteral("2000")}
        << QRegularExpression(QStringLiteral("(Not connected|Operation failed with ATT error: 0x0e)$"));
    QTest::newRow("refused Execute") << QStringList{QStringLiteral("--force-result"), QStringLiteral("0x04:0x0a")}
                                     << QRegularExpression(QStringLiteral("^answer 60040a"));
}

void TestDbusPenUpdate::faultsEndTheUpdateWithoutAHang()
{
    QFETCH(QStringList, fault);
    QFETCH(QRegularExpression, failure);
    PenBus bus;
    QVERIFY(bus.start(fault));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    DbusDfuClient client(bus);
    QVERIFY(!client.update(TestPackage::shippedInitPacket(), TestPackage::shippedImage()));
    QVERIFY2(failure.match(client.error).hasMatch(), qPrintable(client.error));
    QCOMPARE(readVersion(bus), quint16(0)); // the application is not back: nothing was flashed
    QVERIFY2(bus.stopPen(), qPrintable(bus.penOutput()));
}

void TestDbusPenUpdate::afterALostLinkTheClientReconnectsAndItsSessionHolds()
{
    PenBus bus;
    QVERIFY(bus.start({QStringLiteral("--disconnect-at-byte"), QStringLiteral("2000")}));
    QVERIFY(bus.connectDevice(PenBus::applicationPath()));
    QVERIFY(bus.enterBootloader());
    DbusDfuClient client(bus);
    QVERIFY(!client.update(TestPackage::shippedInitPacket(), TestPackage::shippedImage()));
    // The bootloader advertises again; the device it was stays known and connects again, and
    // the notification session made before the loss is registered on the new link by itself.
    QVERIFY(PenBus::waitUntil([&] {
        return bus.call(PenBus::bootloaderPath(), device1, QStringLiteral("Connect")).type() == QDBusMessage::ReplyMessage;
    }));
    QVERIFY(PenBus::waitUntil([&] {
        return bus.property(PenBus::bootloaderPath(), device1, QStringLiteral("ServicesResolved"))
            .arguments().value(0).value<QDBusVariant>().variant().toBool();
    }));
    client.error.clear();
    const QByteArray select = client.request(QByteArray("\x06\x01", 2));
    QVERIFY2(select.startsWith(QByteArray("\x60\x06\x01", 3)), qPrintable(client.error));
    // The accepted init packet was kept: the command object is complete.
    QCOMPARE(qFromLittleEndian<quint32>(select.constData() + 7), quint32(TestPackage::shippedInitPacket().size()));
}

QTEST_GUILESS_MAIN(TestDbusPenUpdate)
#include "tst_dbuspenupdate.moc"
