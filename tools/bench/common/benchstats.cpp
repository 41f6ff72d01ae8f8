/*
 * Nearest-rank order statistics over copies of the measurements; median, minimum and maximum each
 * return 0 for an empty set, and spread formats the three as "median (min..max)".
 */
#include "benchstats.h"

#include <algorithm>
#include <cmath>

namespace benchstats {

double percentile(QVector<double> values, double fraction)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    // Example: 10 values with fraction 0.9 gives ceil(9) = rank 9, the ninth smallest; 4 values
    // with fraction 0.5 gives rank 2, the lower of the middle pair. qBound keeps fraction 0 at the
    // smallest value and fractions above 1 at the largest.
    const int rank = qBound(1, static_cast<int>(std::ceil(fraction * values.size())), values.size());
    return values.at(rank - 1);
}

double median(const QVector<double> &values)
{
    return percentile(values, 0.5);
}

double minimum(const QVector<double> &values)
{
    return values.isEmpty() ? 0 : *std::min_element(values.begin(), values.end());
}

double maximum(const QVector<double> &values)
{
    return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
}

QString spread(const QVector<double> &values, int decimals)
{
    return QStringLiteral("%1 (%2..%3)")
        .arg(median(values), 0, 'f', decimals)
        .arg(minimum(values), 0, 'f', decimals)
        .arg(maximum(values), 0, 'f', decimals);
}

} // namespace benchstats
