// DfuDevice given answers no SDK bootloader sends, with the virtual pen deciding everything
// else: Select answers that make no sense, checksum answers of any length, notifications that
// answer no waiting request, answers that come before their write completes, and a refused
// notification subscription. Each ends clearly, and completes only when the pen took the image.
#include "bootloaderpen.h"
#include "rewritingbackend.h"
#include "transferrun.h"

#include "platform/platform.h"
#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

#include <QtTest>

#include <atomic>

namespace {

// With 4096-byte objects this makes 15 full objects plus 2192 bytes, hence the 16 data objects
// counted below.
constexpr int imageSize = 63632;
const QString timeout = QStringLiteral("Device wait for notification timeout");
const QString invalid = QStringLiteral("Device response invalid");

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Least significant byte first: 4096 gives 00 10 00 00.
QByteArray uint32Bytes(quint32 value)
{
    QByteArray bytes;
    for (int i = 0; i < 4; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

bool startsWith(const QByteArray &bytes, const char *prefixHex)
{
    return bytes.startsWith(hex(prefixHex));
}

// Replaces the first notification that starts with `prefixHex` by `replacement`.
RewritingBackend::Rewrite replaceFirst(const char *prefixHex, QByteArray replacement)
{
    // Shared by every copy of the returned function and exchanged atomically, so only one
    // notification is replaced across all of them.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [prefix = hex(prefixHex), replacement, done](const QByteArray &notification) {
        if (notification.startsWith(prefix) && !done->exchange(true))
            return QList<QByteArray>{replacement};
        return QList<QByteArray>{notification};
    };
}

} // namespace

class DfuAnswersTest : public QObject
{
    Q_OBJECT

    std::shared_ptr<virtualpen::VirtualPen> pen;
    std::unique_ptr<TransferRun> run;

    // The wrap runs inside bootloaderpen::start while changes is still alive, and moves it into
    // the backend.
    bool startPen(RewritingBackend::Changes changes, const virtualpen::PenConfig &config = {})
    {
        pen = bootloaderpen::start(config, [&](std::shared_ptr<platform::Backend> inner) {
            return std::make_shared<RewritingBackend>(std::move(inner), std::move(changes));
        });
        return pen != nullptr;
    }

    QVector<virtualpen::ReceivedWrite> writesTo(const QUuid &characteristic) const
    {
        QVector<virtualpen::ReceivedWrite> writes;
        for (const auto &write : pen->receivedWrites()) {
            if (write.characteristic == characteristic)
                writes.append(write);
        }
        return writes;
    }

    // Control point writes starting 01 02 are Create requests for a data object, per the request
    // bytes in the codec test.
    int dataObjectsCreated() const
    {
        int created = 0;
        for (const auto &write : writesTo(virtualpen::uuids::dfuControlPoint()))
            created += startsWith(write.bytes, "0102") ? 1 : 0;
        return created;
    }

    // The end signal, and the invariant: completion exactly when the pen runs the new image.
    void verifyEnd(const QString &error)
    {
        // QTRY retries, allowing the pen's version to change after the completion signal; a failed
        // transfer must leave it at 80.
        QCOMPARE(run->recorder().endSignals, QStringList{error.isEmpty() ? TransferRecorder::completion() : error});
        if (error.isEmpty())
            QTRY_COMPARE(pen->firmwareVersion(), quint16(100));
        else
            QCOMPARE(pen->firmwareVersion(), quint16(80));
    }

private slots:
    void initTestCase() { Q_INIT_RESOURCE(vxfirmwareupdategui); }
    void init() { run = std::make_unique<TransferRun>(); }

    void cleanup()
    {
        // The worker thread stops first, since it still uses the platform and the pen that are
        // torn down after it.
        run.reset();
        platform::uninitialize();
        pen.reset();
    }

    void selectAnswersThatMakeNoSense_data()
    {
        QTest::addColumn<quint32>("maxObjectSize");
        QTest::addColumn<quint32>("offset");
        QTest::addColumn<QString>("error");

        // Each row replaces the pen's first answer to Select of the command object (06 01) with
        // this size, this offset and a zero checksum.
        QTest::newRow("no room for an object") << quint32(0) << quint32(0) << invalid;
        QTest::newRow("objects larger than a signed size") << quint32(0x80000000) << quint32(0) << invalid;
        // An offset equal to or beyond the image size, or a size of 0 or 0x80000000, is refused
        // before any data object is made.
        QTest::newRow("the whole image held") << quint32(4096) << quint32(imageSize) << invalid;
        QTest::newRow("more than the image held") << quint32(4096) << quint32(imageSize + 4096) << invalid;
        QTest::newRow("offset beyond any size") << quint32(4096) << quint32(0xFFFFFFFF) << invalid;
        // A part of the image held: the transfer still sends it from its first byte.
        QTest::newRow("part of the image held") << quint32(4096) << quint32(8192) << QString();
    }

    void selectAnswersThatMakeNoSense()
    {
        QFETCH(quint32, maxObjectSize);
        QFETCH(quint32, offset);
        QFETCH(QString, error);
        QVERIFY(startPen({replaceFirst("600601", hex("600601") + uint32Bytes(maxObjectSize) + uint32Bytes(offset)
                                                     + uint32Bytes(0)),
                          std::nullopt, false}));
        run->start(bootloaderpen::address);
        QVERIFY(run->finish());
        verifyEnd(error);
        if (!error.isEmpty()) {
            QCOMPARE(dataObjectsCreated(), 0);
            QVERIFY(run->recorder().progress.isEmpty());
        } else {
            // 16 objects: the whole image is sent, as if nothing were held.
            QCOMPARE(dataObjectsCreated(), 16);
        }
    }

    void checksumAnswersOfAnyLength_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("error");

        // The pen's own answer to the init packet's checksum request.
        const QByteArray whole = hex("6003018700000079f98719");
        // Under two bytes is not taken as an answer at all, so the transfer keeps waiting and
        // times out; two or more bytes that are cut short are invalid instead.
        QTest::newRow("empty") << QByteArray() << timeout;
        QTest::newRow("response code only") << hex("60") << timeout;
        QTest::newRow("no result") << hex("6003") << invalid;
        QTest::newRow("result only") << hex("600301") << invalid;
        QTest::newRow("one byte short") << whole.left(10) << invalid;
        // Bytes past the eleventh are ignored.
        QTest::newRow("two hundred bytes more") << whole + QByteArray(200, '\x5A') << QString();
        QTest::newRow("whole") << whole << QString();
    }

    void checksumAnswersOfAnyLength()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        QVERIFY(startPen({replaceFirst("6003", answer), std::nullopt, false}));
        run->start(bootloaderpen::address);
        QVERIFY(run->finish());
        verifyEnd(error);
        if (!error.isEmpty())
            QCOMPARE(dataObjectsCreated(), 0);
    }

    void notificationsThatAnswerNoWaitingRequest_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("strays before every answer") << QStringLiteral("strays");
        QTest::newRow("every Execute answered twice") << QStringLiteral("duplicates");
    }

    void notificationsThatAnswerNoWaitingRequest()
    {
        QFETCH(QString, kind);
        const bool strays = kind == QLatin1String("strays");
        // Before every real notification come an empty one, a lone byte, a response to opcode 0x0f
        // that no request here sends, and a byte that is not a response code.
        const auto rewrite = [strays](const QByteArray &notification) {
            if (strays) // not responses, or responses to a request nobody made
                return QList<QByteArray>{QByteArray(), hex("0f"), hex("600f01"), hex("20"), notification};
            // 6004 starts an Execute answer, which is then delivered twice.
            if (startsWith(notification, "6004"))
                return QList<QByteArray>{notification, notification};
            return QList<QByteArray>{notification};
        };
        QVERIFY(startPen({rewrite, std::nullopt, false}));
        run->start(bootloaderpen::address);
        QVERIFY(run->finish());
        verifyEnd(QString());
        // Strays and repeats must not change the outcome: completion, with all 16 data objects.
        QCOMPARE(dataObjectsCreated(), 16);
    }

    void answersThatComeBeforeTheirWriteCompletes()
    {
        virtualpen::PenConfig config;
        config.link.writeResponseLatencyMs = 20; // the answer is out while the write is still awaited
        // Empty changes: notifications and the descriptor write pass through.
        QVERIFY(startPen({}, config));
        run->start(bootloaderpen::address);
        QVERIFY(run->finish());
        verifyEnd(QString());
    }

    void theLinkNeedsTheControlPointAndItsNotifications_data()
    {
        QTest::addColumn<bool>("hideControlPoint");
        QTest::addColumn<QString>("error");
        QTest::newRow("no control point") << true << QStringLiteral("Device service failed");
        QTest::newRow("subscription refused") << false << QStringLiteral("Device enable notification failed");
    }

    void theLinkNeedsTheControlPointAndItsNotifications()
    {
        QFETCH(bool, hideControlPoint);
        QFETCH(QString, error);
        // The refused status applies in both rows; with the control point hidden, there is no
        // characteristic left to subscribe on.
        QVERIFY(startPen({{}, platform::GattCommunicationStatus::ProtocolError, hideControlPoint}));
        run->start(bootloaderpen::address);
        QVERIFY(run->finish());
        verifyEnd(error);
        // Neither failure lets any write reach the pen.
        QVERIFY(pen->receivedWrites().isEmpty());
    }
};

QTEST_GUILESS_MAIN(DfuAnswersTest)
#include "tst_dfuanswers.moc"
