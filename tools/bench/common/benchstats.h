#pragma once

#include <QString>
#include <QVector>

// Order statistics of a set of measurements, for figures printed as "median (min..max)".
namespace benchstats {

double percentile(QVector<double> values, double fraction); // nearest rank; 0 when empty
double median(const QVector<double> &values);
double minimum(const QVector<double> &values);
double maximum(const QVector<double> &values);
// "median (min..max)" with the given number of decimals.
QString spread(const QVector<double> &values, int decimals);

} // namespace benchstats
