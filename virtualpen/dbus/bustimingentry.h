#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

class QDBusMessage;

namespace virtualpen {

// One line of vx-virtual-pen's timing record: a method call the pen took or a signal it emitted,
// stamped in microseconds on the pen's clock. As text, fields separated by one space:
//   <us> call <sender> <path> <interface> <member>
//   <us> signal <path> <interface> <member>
// and a PropertiesChanged signal goes on with the interface of its properties and the names of
// those it carries values of, comma-separated ("-" when it only invalidates).
struct BusTimingEntry
{
    enum class Kind { Call, Signal };

    qint64 at = 0; // us on the pen's clock
    Kind kind = Kind::Call;
    QString sender; // calls only: the caller's unique name
    QString path;
    QString interface;
    QString member;
    QString propertiesInterface; // PropertiesChanged only
    QStringList changed;         // PropertiesChanged only

    // Null for anything but a method call or a signal.
    static std::optional<BusTimingEntry> of(qint64 at, const QDBusMessage &message);
    // Null when the line is not one this record writes.
    static std::optional<BusTimingEntry> parse(const QByteArray &line);
    QByteArray toLine() const; // without the line's end

    bool isPropertiesChanged() const;
};

} // namespace virtualpen
