#pragma once

#include <QProcess>
#include <QString>

// A dbus-daemon of the test's own, started for the test and stopped with it.
class PrivateBus
{
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // False (with the reason in errorText()) when no daemon could be started.
    bool start();
    void stop();
    QString address() const { return busAddress; }
    QString errorText() const { return error; }

private:
    QProcess daemon;
    QString busAddress;
    QString error;
};
