// The BlueZ backend's small pure pieces: the one mapping of D-Bus errors to statuses, and
// the reading of addresses and object paths that BlueZ sends.
#include "platform/bluez/bluezerrors.h"
#include "platform/bluez/bluezvalues.h"

#include <QDBusMessage>
#include <QtTest>

using Status = platform::GattCommunicationStatus;
Q_DECLARE_METATYPE(platform::GattCommunicationStatus)

class TestBluezValues : public QObject
{
    Q_OBJECT

private slots:
    void errorMapping_data();
    void errorMapping();
    void replyTypes();
    void addressFromText_data();
    void addressFromText();
    void objectTree_data();
    void objectTree();
};

// Each row pairs a D-Bus error name with the status statusOfError must give. The rows cover
// org.bluez access errors, other org.bluez errors, the freedesktop errors that mean no answer can
// come, and names from neither family.
void TestBluezValues::errorMapping_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<Status>("expected");

    // Bus policy refusals share AccessDenied with BlueZ's own permission errors, so the caller
    // sees one status for either source.
    QTest::newRow("not permitted") << "org.bluez.Error.NotPermitted" << Status::AccessDenied;
    QTest::newRow("not authorized") << "org.bluez.Error.NotAuthorized" << Status::AccessDenied;
    QTest::newRow("bus policy refusal") << "org.freedesktop.DBus.Error.AccessDenied" << Status::AccessDenied;
    QTest::newRow("ATT error") << "org.bluez.Error.Failed" << Status::ProtocolError;
    QTest::newRow("invalid offset or length") << "org.bluez.Error.InvalidArguments" << Status::ProtocolError;
    QTest::newRow("invalid value length") << "org.bluez.Error.InvalidValueLength" << Status::ProtocolError;
    QTest::newRow("write pending") << "org.bluez.Error.InProgress" << Status::ProtocolError;
    QTest::newRow("not connected") << "org.bluez.Error.NotConnected" << Status::ProtocolError;
    QTest::newRow("not supported") << "org.bluez.Error.NotSupported" << Status::ProtocolError;
    // The name only begins with the text "org.bluez.Error" and names no listed error, so it must
    // fall to the same ProtocolError that unknown names get.
    QTest::newRow("a prefix, no more") << "org.bluez.ErrorX" << Status::ProtocolError;
    QTest::newRow("no reply") << "org.freedesktop.DBus.Error.NoReply" << Status::Unreachable;
    QTest::newRow("timeout") << "org.freedesktop.DBus.Error.Timeout" << Status::Unreachable;
    QTest::newRow("no bluetoothd") << "org.freedesktop.DBus.Error.ServiceUnknown" << Status::Unreachable;
    QTest::newRow("object gone") << "org.freedesktop.DBus.Error.UnknownObject" << Status::Unreachable;
    QTest::newRow("interface gone") << "org.freedesktop.DBus.Error.UnknownInterface" << Status::Unreachable;
    QTest::newRow("bus gone") << "org.freedesktop.DBus.Error.Disconnected" << Status::Unreachable;
    // Not every freedesktop error counts as unreachable: InvalidArgs comes back as ProtocolError,
    // unlike the six rows above it.
    QTest::newRow("wrong arguments") << "org.freedesktop.DBus.Error.InvalidArgs" << Status::ProtocolError;
    QTest::newRow("unknown error") << "com.example.Whatever" << Status::ProtocolError;
    // An empty name gets the default ProtocolError, never Success or Unreachable.
    QTest::newRow("empty name") << "" << Status::ProtocolError;
}

void TestBluezValues::errorMapping()
{
    QFETCH(QString, error);
    QFETCH(Status, expected);
    QCOMPARE(platform::bluez::statusOfError(error), expected);
}

// statusOfReply judges a whole message: a method return is Success, and an error reply goes
// through the same name mapping, so NotAuthorized gives AccessDenied.
void TestBluezValues::replyTypes()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), QStringLiteral("/"),
                                                             QStringLiteral("org.bluez.Device1"), QStringLiteral("Connect"));
    QCOMPARE(platform::bluez::statusOfReply(call.createReply()), Status::Success);
    QCOMPARE(platform::bluez::statusOfReply(call.createErrorReply(QStringLiteral("org.bluez.Error.NotAuthorized"), {})),
             Status::AccessDenied);
    // Neither a reply nor an error: never taken for success.
    QCOMPARE(platform::bluez::statusOfReply(call), Status::Unreachable);
    // A default-constructed message is of the invalid type and, like the method call above, maps
    // to Unreachable.
    QCOMPARE(platform::bluez::statusOfReply(QDBusMessage()), Status::Unreachable);
}

// The address column is only read when valid is true, so the invalid rows carry zero as filler.
void TestBluezValues::addressFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("address");

    // The six pairs are read most significant first: "C0:FF:EE:00:00:10" gives 0xC0FFEE000010.
    QTest::newRow("upper case") << "C0:FF:EE:00:00:10" << true << Q_UINT64_C(0xC0FFEE000010);
    QTest::newRow("lower case") << "c0:ff:ee:00:00:11" << true << Q_UINT64_C(0xC0FFEE000011);
    // The largest 48-bit value must parse without overflowing or being taken as an error.
    QTest::newRow("all ones") << "FF:FF:FF:FF:FF:FF" << true << Q_UINT64_C(0xFFFFFFFFFFFF);
    QTest::newRow("empty") << "" << false << quint64(0);
    QTest::newRow("short") << "C0:FF:EE:00:00:1" << false << quint64(0);
    // One digit too many in the last pair: the text must be exactly six two-digit pairs.
    QTest::newRow("long") << "C0:FF:EE:00:00:100" << false << quint64(0);
    QTest::newRow("dashes") << "C0-FF-EE-00-00-10" << false << quint64(0);
    QTest::newRow("not hex") << "C0:FF:EE:00:00:1G" << false << quint64(0);
    // A sign inside a pair is refused even though a plain integer parse of "+1" could accept it.
    QTest::newRow("sign") << "C0:FF:EE:00:00:+1" << false << quint64(0);
    // The length is right but a colon sits in the wrong place, so checking only the length and the
    // colon count is not enough.
    QTest::newRow("separator moved") << "C0F:F:EE:00:00:10" << false << quint64(0);
    // A digit outside ASCII in the last place must be refused, even though a Unicode digit test
    // would accept it.
    QTest::newRow("non-Latin digit") << QStringLiteral("C0:FF:EE:00:00:1\u0661") << false << quint64(0);
}

void TestBluezValues::addressFromText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(quint64, address);
    const std::optional<quint64> parsed = platform::bluez::addressFromText(text);
    QCOMPARE(parsed.has_value(), valid);
    // The value is compared only on success; a refused text has no value to check.
    if (valid)
        QCOMPARE(*parsed, address);
}

// isBelow means strictly below, cut at a path component: the parent itself, a bare trailing slash
// and a sibling whose name merely starts with the parent's name are all false.
void TestBluezValues::objectTree_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<bool>("below");

    QTest::newRow("child") << "/org/bluez/hci0/dev_1" << "/org/bluez/hci0" << true;
    QTest::newRow("grandchild") << "/org/bluez/hci0/dev_1/service0008" << "/org/bluez/hci0" << true;
    QTest::newRow("itself") << "/org/bluez/hci0" << "/org/bluez/hci0" << false;
    // "hci01" starts with the text "hci0", so a plain prefix test would wrongly say true here.
    QTest::newRow("sibling sharing a prefix") << "/org/bluez/hci01/dev_1" << "/org/bluez/hci0" << false;
    QTest::newRow("trailing slash only") << "/org/bluez/hci0/" << "/org/bluez/hci0" << false;
    QTest::newRow("parent") << "/org/bluez" << "/org/bluez/hci0" << false;
}

void TestBluezValues::objectTree()
{
    QFETCH(QString, path);
    QFETCH(QString, parent);
    QFETCH(bool, below);
    QCOMPARE(platform::bluez::isBelow(path, parent), below);
}

QTEST_GUILESS_MAIN(TestBluezValues)
#include "tst_bluezvalues.moc"
