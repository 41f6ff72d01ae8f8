#pragma once

#include <QString>
#include <QVector>

// The table both wake-up benchmarks print, one row per setting, in microseconds, so that the
// in-process figures and those over D-Bus line up in tools/bench/run's output.
namespace wakeuptable {

QString header();
QString row(const QString &setting, const QVector<double> &wakeUpsUs);

} // namespace wakeuptable
