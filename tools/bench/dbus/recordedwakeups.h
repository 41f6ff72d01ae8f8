#pragma once

#include <QMap>
#include <QString>
#include <QVector>

// The wake-ups in vx-virtual-pen's timing record, on the pen's clock: from each control point
// notification it emitted (PropertiesChanged carrying Value) to the next call it took, when that
// call is a WriteValue to the same device, i.e. the transfer went on. An answer followed by
// anything else is counted but gives no wake-up, as the last one of every transfer.
struct RecordedWakeUps
{
    QMap<QString, QVector<double>> byWriter; // us, by the unique name the next write came from
    int notifications = 0;
    int unreadableLines = 0;
    QString error; // set when the record cannot be read at all

    static RecordedWakeUps read(const QString &recordFile, const QString &devicePath, const QString &controlPointPath);
    int wakeUps() const;
};
