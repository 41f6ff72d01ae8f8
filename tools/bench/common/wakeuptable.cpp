/*
 * Formats the fixed-width microsecond table: one header line and one row per setting giving the
 * sample count, median, 90th and 99th percentile and maximum.
 */
#include "wakeuptable.h"

#include "benchstats.h"

namespace wakeuptable {

QString header()
{
    return QStringLiteral("setting                   samples   median us   p90 us   p99 us   max us\n");
}

QString row(const QString &setting, const QVector<double> &wakeUpsUs)
{
    // Width -25 left-aligns the setting. The other fields are right-aligned to the header's
    // columns with no decimals, so 1234.6 prints as 1235.
    return QStringLiteral("%1 %2 %3 %4 %5 %6\n")
        .arg(setting, -25)
        .arg(wakeUpsUs.size(), 7)
        .arg(benchstats::median(wakeUpsUs), 11, 'f', 0)
        .arg(benchstats::percentile(wakeUpsUs, 0.9), 8, 'f', 0)
        .arg(benchstats::percentile(wakeUpsUs, 0.99), 8, 'f', 0)
        .arg(benchstats::maximum(wakeUpsUs), 8, 'f', 0);
}

} // namespace wakeuptable
