// Address texts as the device table holds them, turned into 48-bit addresses.
#include "discovery/bluetoothaddress.h"

#include <QtTest>

class TestBluetoothAddress : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a text with the value parseBluetoothAddress must return. Zero is the result
    // for every rejected text, which is why a real all-zero address reads the same as none.
    void parse_data();
    void parse();
    void aNullTextIsNoAddress();
};

void TestBluetoothAddress::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<quint64>("expected");

    // Both the colon form and the bare form of one address must give this value. The first text
    // byte lands in the top bits, so "01" becomes bits 40 to 47.
    const quint64 sample = Q_UINT64_C(0x0123456789AB);
    const auto row = [](const char *name, const char *text, quint64 expected) {
        QTest::newRow(name) << QByteArray(text) << expected;
    };
    // Pads a text with trailing spaces to exactly `length` bytes.
    const auto padded = [](QByteArray text, int length) { return text.leftJustified(length, ' ', true); };

    row("colon form", "01:23:45:67:89:ab", sample);
    row("colon form, upper case", "01:23:45:67:89:AB", sample);
    row("bare form", "0123456789ab", sample);
    row("bare form, upper case", "0123456789AB", sample);
    row("first byte is the most significant", "ff:00:00:00:00:01", Q_UINT64_C(0xFF0000000001));
    row("all ones stay within 48 bits", "FFFFFFFFFFFF", Q_UINT64_C(0xFFFFFFFFFFFF));
    row("all zero is indistinguishable from none", "00:00:00:00:00:00", quint64(0));
    // The text is cut at the first CR or LF before its length is judged, so "...ab\r\n" counts as
    // 17 characters. A line end at the very front leaves nothing, so row 40 gives zero.
    row("colon form, CR LF cut", "01:23:45:67:89:ab\r\n", sample);
    row("bare form, CR LF cut", "0123456789AB\r\n", sample);
    row("LF alone cut", "01:23:45:67:89:ab\n", sample);
    row("whatever follows a line end is cut", "0123456789ab\nzz", sample);
    row("a line end first leaves nothing", "\r01:23:45:67:89:ab", quint64(0));
    row("empty", "", quint64(0));
    // Only 17-character colon texts and 12-character bare texts are accepted. Texts of 14, 18, 13
    // and 11 characters give zero, and a trailing space also counts toward the length.
    row("14 characters", "01:23:45:67:89", quint64(0));
    row("18 characters", "01:23:45:67:89:abc", quint64(0));
    row("13 characters", "0123456789abc", quint64(0));
    row("11 characters", "0123456789a", quint64(0));
    row("dashes stop the scan", "01-23-45-67-89-ab", quint64(0));
    row("not hexadecimal", "01:23:45:67:89:zz", quint64(0));
    row("bare form, not hexadecimal", "0123456789zz", quint64(0));
    row("a trailing space is length", "01:23:45:67:89:ab ", quint64(0));

    // The bound is on the whole text, line end included.
    QTest::newRow("99 bytes with a line end") << padded("01:23:45:67:89:ab\r\n", 99) << sample;
    // At 99 bytes the padding after the CR LF is cut and the address parses. At 100 bytes the same
    // text gives zero, even though cutting at the line end would leave a valid address.
    QTest::newRow("100 bytes with a line end") << padded("01:23:45:67:89:ab\r\n", 100) << quint64(0);
    QTest::newRow("300 bytes with a line end") << padded("01:23:45:67:89:ab\n", 300) << quint64(0);

    // sscanf's own leniencies, kept as the accepted forms.
    row("leading space inside a colon field", "01:23:45:67:89: b", Q_UINT64_C(0x01234567890B));
    row("leading space before the first field", " 1:23:45:67:89:ab", sample);
    row("plus sign inside a colon field", "01:23:45:67:+9:ab", Q_UINT64_C(0x0123456709AB));
    row("minus sign wraps the byte", "01:23:45:67:-1:ab", Q_UINT64_C(0x01234567FFAB));
    row("single-digit field, longer last one", "1:23:45:67:89:abc", Q_UINT64_C(0x0123456789BC));
    // Length still rules here: "1:2:3:4:5:6" padded to 16 characters is rejected, while padded to
    // 17 it parses as 01 02 03 04 05 06.
    row("single-digit fields, 16 characters", "1:2:3:4:5:6     ", quint64(0));
    row("single-digit fields to 17 characters", "1:2:3:4:5:6      ", Q_UINT64_C(0x010203040506));
    row("0x prefix in a colon field", "0x1:23:45:67:89:a", Q_UINT64_C(0x01234567890A));
    // The leading space is skipped without using up a field's width. The fields then read 12 34 56
    // 78 9a and a lone b, which gives 0x123456789A0B.
    row("bare form, space skipped before a field", " 123456789ab", Q_UINT64_C(0x123456789A0B));
    row("bare form, signs take a field's width", "+1-1+1-1+1-1", Q_UINT64_C(0x01FF01FF01FF));
    row("bare form, a space ends a field early", "0123456789a ", Q_UINT64_C(0x01234567890A));
    row("bare form, a space before the last field", "0123456789 a", Q_UINT64_C(0x01234567890A));
    // Five full fields followed by spaces leave no sixth field, so this text is rejected even
    // though it has 12 characters.
    row("bare form, five fields and spaces", "0123456789  ", quint64(0));
}

void TestBluetoothAddress::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(quint64, expected);
    QCOMPARE(parseBluetoothAddress(text.constData()), expected);
}

void TestBluetoothAddress::aNullTextIsNoAddress()
{
    // A null pointer gives zero, the same result as any rejected text.
    QCOMPARE(parseBluetoothAddress(nullptr), quint64(0));
}

QTEST_APPLESS_MAIN(TestBluetoothAddress)
#include "tst_bluetoothaddress.moc"
