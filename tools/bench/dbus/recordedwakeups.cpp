/*
 * Turns a timing record into wake-up delays, read line by line. Each control point notification
 * arms a pending flag and keeps its time. The call that comes right after it turns into one delay
 * only if it is a WriteValue under the device, and the delay is filed under that call's sender.
 * `wakeUps` then adds up the delays over all senders.
 */
#include "recordedwakeups.h"

#include "virtualpen/dbus/bustimingentry.h"

#include <QFile>

#include <numeric>
#include <optional>

using virtualpen::BusTimingEntry;

RecordedWakeUps RecordedWakeUps::read(const QString &recordFile, const QString &devicePath,
                                      const QString &controlPointPath)
{
    RecordedWakeUps result;
    QFile file(recordFile);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    // The trailing slash keeps a device whose path merely starts with the same text from matching.
    const QString deviceBranch = devicePath + QLatin1Char('/');
    bool awaitingCall = false; // a notification waits for the next call
    qint64 answeredAt = 0;
    while (!file.atEnd()) {
        const std::optional<BusTimingEntry> entry = BusTimingEntry::parse(file.readLine());
        if (!entry) {
            ++result.unreadableLines;
            continue;
        }
        if (entry->kind == BusTimingEntry::Kind::Signal) {
            if (entry->isPropertiesChanged() && entry->path == controlPointPath
                && entry->changed.contains(QLatin1String("Value"))) {
                ++result.notifications;
                awaitingCall = true;
                answeredAt = entry->at;
            }
            continue;
        }
        if (awaitingCall && entry->interface == QLatin1String("org.bluez.GattCharacteristic1")
            && entry->member == QLatin1String("WriteValue") && entry->path.startsWith(deviceBranch))
            result.byWriter[entry->sender].append(double(entry->at - answeredAt));
        // Any call clears the flag, matching or not, so only the call directly after a
        // notification can count. A second notification before any call just moves answeredAt.
        awaitingCall = false;
    }
    return result;
}

int RecordedWakeUps::wakeUps() const
{
    // Zero when no writer was found.
    return std::accumulate(byWriter.cbegin(), byWriter.cend(), 0,
                           [](int sum, const QVector<double> &wakeUps) { return sum + wakeUps.size(); });
}
