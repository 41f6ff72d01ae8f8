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
    if (!entry)
        return;
    m_file.write(entry->toLine() + '\n');
}

} // namespace virtualpen
