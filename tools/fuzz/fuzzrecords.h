#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>

// A fuzz input read as a sequence of records, each a length byte and that many bytes (fewer
// when the input ends first), so one input can carry any number of messages of any length.
class FuzzRecords
{
public:
    FuzzRecords(const uint8_t *data, size_t size);

    std::optional<QByteArray> next();
    // One byte, or nullopt at the end.
    std::optional<quint8> nextByte();
    bool atEnd() const { return at >= size; }

    // The record form of `bytes` (at most 255 of them), for writing seed inputs.
    static QByteArray record(const QByteArray &bytes);

private:
    const uint8_t *data;
    size_t size;
    size_t at = 0;
};
