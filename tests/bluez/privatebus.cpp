/*
 * Runs a dbus-daemon of its own as a child process and reads the bus address it prints, so each
 * test gets a bus nobody else uses. stop() asks the daemon to terminate and kills it if it has not
 * exited within the scaled bound, and the destructor calls stop().
 */
#include "privatebus.h"

#include "timescale.h"

#include <QDeadlineTimer>

PrivateBus::~PrivateBus()
{
    stop();
}

bool PrivateBus::start()
{
    daemon.setProgram(QStringLiteral("dbus-daemon"));
    daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--print-address=1")});
    daemon.setStandardErrorFile(QProcess::nullDevice()); // its complaints about fd limits are noise here
    daemon.start();
    if (!daemon.waitForStarted(scaledBoundMs(5000))) {
        error = QStringLiteral("dbus-daemon did not start: %1").arg(daemon.errorString());
        return false;
    }
    // --print-address=1 writes the address as one line on standard output. The loop waits for that
    // whole line, up to a scaled ten seconds, so readLine does not return part of an address.
    const QDeadlineTimer deadline(scaledBoundMs(10000));
    while (!daemon.canReadLine() && !deadline.hasExpired())
        daemon.waitForReadyRead(int(deadline.remainingTime()));
    busAddress = QString::fromUtf8(daemon.readLine()).trimmed();
    if (busAddress.isEmpty()) {
        error = QStringLiteral("dbus-daemon printed no address");
        stop();
        return false;
    }
    return true;
}

void PrivateBus::stop()
{
    if (daemon.state() == QProcess::NotRunning)
        return;
    daemon.terminate();
    if (!daemon.waitForFinished(scaledBoundMs(5000))) {
        daemon.kill();
        daemon.waitForFinished(scaledBoundMs(5000));
    }
}
