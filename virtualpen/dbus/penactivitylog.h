#pragma once

#include "virtualpen/pentypes.h"

#include <QElapsedTimer>
#include <QString>

#include <functional>

class QUuid;

namespace virtualpen {

// One readable line per thing the pen sees, for the terminal of whoever runs it: links,
// reads, the bootloader's requests and answers decoded, objects of data summed up, restarts.
class PenActivityLog
{
public:
    // Lines go to the sink; the default writes them to standard output.
    explicit PenActivityLog(std::function<void(const QString &)> sink = {});

    void line(const QString &text);
    void device(const QString &device, const QString &what);
    void read(const QString &device, const QUuid &characteristic, AttStatus status, const QByteArray &value);
    void write(const QString &device, const QUuid &characteristic, const QByteArray &value, WriteType type);
    void notifications(const QString &device, const QUuid &characteristic, bool enabled);
    void notification(const QString &device, const QUuid &characteristic, const QByteArray &value);

    static QString describeRequest(const QByteArray &request);
    static QString describeAnswer(const QByteArray &answer);

private:
    void flushData();

    std::function<void(const QString &)> m_sink;
    QElapsedTimer m_clock;
    QString m_dataDevice;
    qint64 m_dataBytes = 0;
    qint64 m_dataPackets = 0;
};

} // namespace virtualpen
