#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace virtualpen {

// The socket pair of AcquireWrite: the client writes one packet per write command on its end;
// this end reads them. Closing either end ends the acquisition.
class AcquiredWrite : public QObject
{
    Q_OBJECT

public:
    static std::unique_ptr<AcquiredWrite> open(QString *error, QObject *parent = nullptr);
    ~AcquiredWrite() override;

    QDBusUnixFileDescriptor clientEnd() const { return m_clientEnd; }
    // Once the reply carries it, the client's end is the client's alone.
    void dropClientEnd() { m_clientEnd = QDBusUnixFileDescriptor(); }

signals:
    void packet(const QByteArray &value);
    void closedByClient();

private:
    AcquiredWrite(int ownEnd, int clientEnd, QObject *parent);
    void readPackets();

    int m_ownEnd = -1;
    QDBusUnixFileDescriptor m_clientEnd;
    QSocketNotifier *m_reader = nullptr;
};

} // namespace virtualpen
