#pragma once

#include <QFile>
#include <QString>

#include <functional>
#include <memory>

class QDBusMessage;

namespace virtualpen {

// vx-virtual-pen's timing record: a machine-readable line (BusTimingEntry) for every method call
// the pen takes and every signal it emits, so that a program outside can time round trips
// through the bus on the pen's own clock, to the microsecond. Lines gather in the file's buffer
// and reach the disk in blocks, so that keeping the record costs the serving thread next to
// nothing; the file is complete once the record is closed, when the pen stops.
class BusTimingRecord
{
public:
    using Clock = std::function<qint64()>; // microseconds

    // Creates or empties the file; null with the reason when it cannot.
    static std::unique_ptr<BusTimingRecord> open(const QString &fileName, QString *error);
    ~BusTimingRecord();

    void setClock(Clock clock) { m_clock = std::move(clock); }
    qint64 now() const;

    // `at` was read from now() when the message came in or just before it went out.
    void note(qint64 at, const QDBusMessage &message);
    // Writes out what is left and closes the file; false with the reason when any line of the
    // record could not be written. Nothing is noted afterwards.
    bool finish(QString *error);

private:
    BusTimingRecord() = default;

    QFile m_file;
    Clock m_clock;
    bool m_failed = false;
};

} // namespace virtualpen
