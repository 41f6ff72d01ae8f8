#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QVector>

// Receives the bus's org.bluez signals for PenBus and keeps them in arrival order. Its own
// object, so that it can go before the connection it listens on is closed: QtDBus's thread
// reaches into a receiver while it closes the connection, and nothing there waits for a
// receiver that is being destroyed at the same time.
class SignalRecorder : public QObject
{
    Q_OBJECT

public:
    const QVector<QDBusMessage> &received() const { return m_signals; }
    void clear() { m_signals.clear(); }

public slots:
    void record(const QDBusMessage &message);

private:
    QVector<QDBusMessage> m_signals;
};
