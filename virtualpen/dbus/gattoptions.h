#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace virtualpen {

// The options dictionary of ReadValue and WriteValue, read as bluetoothd reads it: "offset"
// must be a uint16, "type" a string; other keys are ignored.
struct GattOptions
{
    quint16 offset = 0;
    std::optional<QString> type;

    static std::optional<GattOptions> parse(const QVariant &dictionary);
};

} // namespace virtualpen
