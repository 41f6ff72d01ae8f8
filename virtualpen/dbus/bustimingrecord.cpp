/*
 * Keeps the timing record file: open() creates it and a fallback clock, note() appends one line
 * per message, and finish() flushes, closes and reports. A short write is only remembered in
 * m_failed, so finish() is where a caller learns that a line was lost.
 */
#include "virtualpen/dbus/bustimingrecord.h"

#include "virtualpen/dbus/bustimingentry.h"

#include <QElapsedTimer>

namespace virtualpen {

std::unique_ptr<BusTimingRecord> BusTimingRecord::open(const QString &fileName, QString *error)
{
    std::unique_ptr<BusTimingRecord> record(new BusTimingRecord);
    record->m_file.setFileName(fileName);
    if (!record->m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write the timing record %1: %2").arg(fileName, record->m_file.errorString());
        return nullptr;
    }
    // Until the pen's clock is handed over, one of the record's own.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    // The lambda owns the timer through the shared pointer, so it lives as long as the clock;
    // 2,500,000 ns elapsed reads as 2500 us.
    record->m_clock = [clock] { return clock->nsecsElapsed() / 1000; };
    return record;
}

BusTimingRecord::~BusTimingRecord()
{
    m_file.close();
}

qint64 BusTimingRecord::now() const
{
    return m_clock();
}

void BusTimingRecord::note(qint64 at, const QDBusMessage &message)
{
    const std::optional<BusTimingEntry> entry = BusTimingEntry::of(at, message);
    // Once finish() has closed the file, notes are dropped here.
    if (!entry || !m_file.isOpen())
        return;
    const QByteArray line = entry->toLine() + '\n';
    if (m_file.write(line) != line.size())
        m_failed = true;
}

bool BusTimingRecord::finish(QString *error)
{
    // A second finish() returns the earlier verdict without writing error again.
    if (!m_file.isOpen())
        return !m_failed;
    if (!m_file.flush())
        m_failed = true;
    const QString reason = m_file.errorString();
    m_file.close();
    if (m_failed)
        *error = QStringLiteral("the timing record %1 is incomplete: %2").arg(m_file.fileName(), reason);
    return !m_failed;
}

} // namespace virtualpen
