/*
 * Reads a fuzz input front to back through one cursor that nextByte and next both advance, so
 * calls of the two may be mixed in any order.
 */
#include "fuzzrecords.h"

#include <algorithm>

FuzzRecords::FuzzRecords(const uint8_t *input, size_t inputSize) : data(input), size(inputSize)
{
}

std::optional<quint8> FuzzRecords::nextByte()
{
    if (atEnd())
        return std::nullopt;
    return data[at++];
}

std::optional<QByteArray> FuzzRecords::next()
{
    const std::optional<quint8> length = nextByte();
    if (!length)
        return std::nullopt;
    // A length past the input's end is cut short: with 3 bytes left and a length byte of 10, the
    // record holds 3 bytes.
    const size_t taken = std::min<size_t>(*length, size - at);
    QByteArray bytes(reinterpret_cast<const char *>(data + at), int(taken));
    at += taken;
    return bytes;
}

QByteArray FuzzRecords::record(const QByteArray &bytes)
{
    const QByteArray kept = bytes.left(255);
    return char(kept.size()) + kept;
}
