// Address texts as the device table holds them, turned into 48-bit addresses.
#include "discovery/bluetoothaddress.h"

#include <QtTest>

class TestBluetoothAddress : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void aNullTextIsNoAddress();
};

void TestBluetoothAddress::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<quint64>("expected");

    const quint64 sample = Q_UINT64_C(0x0123456789AB);
    // Pads a text with trailing spaces to exactly `length` bytes.
    const auto padded = [](QByteArray text, int length) { return text.leftJustified(length, ' ', true); };

    QTest::newRow("colon form") << QByteArray("01:23:45:67:89:ab") << sample;
    QTest::newRow("colon form, upper case") << QByteArray("01:23:45:67:89:AB") << sample;
    QTest::newRow("bare form") << QByteArray("0123456789ab") << sample;
    QTest::newRow("bare form, upper case") << QByteArray("0123456789AB") << sample;
    QTest::newRow("first byte is the most significant") << QByteArray("ff:00:00:00:00:01")
                                                        << Q_UINT64_C(0xFF0000000001);
    QTest::newRow("all ones stay within 48 bits") << QByteArray("FFFFFFFFFFFF") << Q_UINT64_C(0xFFFFFFFFFFFF);
    QTest::newRow("all zero is indistinguishable from none") << QByteArray("00:00:00:00:00:00") << quint64(0);
    QTest::newRow("colon form, CR LF cut") << QByteArray("01:23:45:67:89:ab\r\n") << sample;
    QTest::newRow("bare form, CR LF cut") << QByteArray("0123456789AB\r\n") << sample;
    QTest::newRow("LF alone cut") << QByteArray("01:23:45:67:89:ab\n") << sample;
    QTest::newRow("whatever follows a line end is cut") << QByteArray("0123456789ab\nzz") << sample;
    QTest::newRow("a line end first leaves nothing") << QByteArray("\r01:23:45:67:89:ab") << quint64(0);
    QTest::newRow("empty") << QByteArray("") << quint64(0);
    QTest::newRow("14 characters") << QByteArray("01:23:45:67:89") << quint64(0);
    QTest::newRow("18 characters") << QByteArray("01:23:45:67:89:abc") << quint64(0);
    QTest::newRow("13 characters") << QByteArray("0123456789abc") << quint64(0);
    QTest::newRow("11 characters") << QByteArray("0123456789a") << quint64(0);
    QTest::newRow("dashes stop the scan") << QByteArray("01-23-45-67-89-ab") << quint64(0);
    QTest::newRow("not hexadecimal") << QByteArray("01:23:45:67:89:zz") << quint64(0);
    QTest::newRow("bare form, not hexadecimal") << QByteArray("0123456789zz") << quint64(0);
    QTest::newRow("a trailing space is length") << QByteArray("01:23:45:67:89:ab ") << quint64(0);

    // The bound is on the whole text, line end included.
    QTest::newRow("99 bytes with a line end") << padded("01:23:45:67:89:ab\r\n", 99) << sample;
    QTest::newRow("100 bytes with a line end") << padded("01:23:45:67:89:ab\r\n", 100) << quint64(0);
    QTest::newRow("300 bytes with a line end") << padded("01:23:45:67:89:ab\n", 300) << quint64(0);

    // sscanf's own leniencies, kept as the accepted forms.
    QTest::newRow("leading space inside a colon field") << QByteArray("01:23:45:67:89: b") << Q_UINT64_C(0x01234567890B);
    QTest::newRow("leading space before the first field") << QByteArray(" 1:23:45:67:89:ab") << sample;
    QTest::newRow("plus sign inside a colon field") << QByteArray("01:23:45:67:+9:ab") << Q_UINT64_C(0x0123456709AB);
    QTest::newRow("minus sign wraps the byte") << QByteArray("01:23:45:67:-1:ab") << Q_UINT64_C(0x01234567FFAB);
    QTest::newRow("single-digit field, longer last one") << QByteArray("1:23:45:67:89:abc") << Q_UINT64_C(0x0123456789BC);
    QTest::newRow("single-digit fields padded at the end") << QByteArray("1:2:3:4:5:6     ") << quint64(0);
    QTest::newRow("single-digit fields to 17 characters") << QByteArray("1:2:3:4:5:6      ") << Q_UINT64_C(0x010203040506);
    QTest::newRow("0x prefix in a colon field") << QByteArray("0x1:23:45:67:89:a") << Q_UINT64_C(0x01234567890A);
    QTest::newRow("bare form, space skipped before a field") << QByteArray(" 123456789ab") << Q_UINT64_C(0x123456789A0B);
    QTest::newRow("bare form, signs take a field's width") << QByteArray("+1-1+1-1+1-1") << Q_UINT64_C(0x01FF01FF01FF);
    QTest::newRow("bare form, a space ends a field early") << QByteArray("0123456789a ") << Q_UINT64_C(0x01234567890A);
    QTest::newRow("bare form, a space before the last field") << QByteArray("0123456789 a") << Q_UINT64_C(0x01234567890A);
    QTest::newRow("bare form, five fields and spaces") << QByteArray("0123456789  ") << quint64(0);
}

void TestBluetoothAddress::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(quint64, expected);
    QCOMPARE(parseBluetoothAddress(text.constData()), expected);
}

void TestBluetoothAddress::aNullTextIsNoAddress()
{
    QCOMPARE(parseBluetoothAddress(nullptr), quint64(0));
}

QTEST_APPLESS_MAIN(TestBluetoothAddress)
#include "tst_bluetoothaddress.moc"
