// vx-virtual-pen: the virtual pen behind org.bluez on a D-Bus bus.
#include "virtualpen/dbus/bustimingrecord.h"
#include "virtualpen/dbus/commandline.h"
#include "virtualpen/dbus/penactivitylog.h"
#include "virtualpen/dbus/virtualbluetoothd.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Index 0 is written by the signal handler and index 1 is read by the event loop. Both stay -1
// when socketpair fails, and then no handler is installed at all.
int signalSocket[2] = {-1, -1};

// Installed for SIGTERM and SIGINT; the single byte wakes the socket notifier on the other end of
// the pair, which quits the loop.
void onTerminationSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here: the event loop reads the byte and quits.
    [[maybe_unused]] const ssize_t written = ::write(signalSocket[0], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so the bus name is released and the pen stops cleanly.
void quitOnTerminationSignals(QCoreApplication &app)
{
    // On failure the two signals keep their default action, so the process ends without the
    // orderly teardown after app.exec().
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalSocket) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalSocket[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    // Zero-initialised, so sa_flags is empty; with an empty sa_mask, no other signal is blocked
    // while the handler runs.
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vx-virtual-pen"));
    QTextStream err(stderr);

    QString error;
    // Exit statuses: 2 for bad arguments, 1 for start or record failures, 3 when the bus
    // connection is lost, 0 after a signal.
    const std::optional<virtualpen::CommandLine> options = virtualpen::CommandLine::parse(app.arguments(), &error);
    if (!options) {
        err << "vx-virtual-pen: " << error << "\n" << "Try 'vx-virtual-pen --help'.\n";
        return 2;
    }
    std::unique_ptr<virtualpen::BusTimingRecord> timingRecord;
    if (!options->timingRecordFile.isEmpty()) {
        timingRecord = virtualpen::BusTimingRecord::open(options->timingRecordFile, &error);
        if (!timingRecord) {
            err << "vx-virtual-pen: " << error << "\n";
            return 1;
        }
    }
    quitOnTerminationSignals(app);

    // An empty address uses the session bus; otherwise a private connection named "vx-virtual-pen"
    // is opened, and it is disconnected by that name once the loop ends.
    QDBusConnection connection = options->busAddress.isEmpty()
                                     ? QDBusConnection::sessionBus()
                                     : QDBusConnection::connectToBus(options->busAddress, QStringLiteral("vx-virtual-pen"));
    virtualpen::PenActivityLog log;
    int status = 0;
    {
        // The daemon lives in this inner scope so its destructor releases org.bluez and deletes
        // the devices before the bus is disconnected and the record is finished.
        virtualpen::VirtualBluetoothd daemon(connection, options->settings, log);
        daemon.setTimingRecord(timingRecord.get());
        if (!daemon.start(&error)) {
            err << "vx-virtual-pen: " << error << "\n";
            return 1;
        }
        // A bus that goes away takes the pen with it, so no orphan is left behind.
        QTimer busCheck;
        QObject::connect(&busCheck, &QTimer::timeout, &app, [&connection] {
            if (!connection.isConnected())
                QCoreApplication::exit(3);
        });
        // Polled every 500 ms; exit code 3 tells a lost bus apart from a signal, which quits with
        // status 0.
        busCheck.start(500);
        status = app.exec();
    }
    if (!options->busAddress.isEmpty())
        QDBusConnection::disconnectFromBus(QStringLiteral("vx-virtual-pen"));
    log.line(QStringLiteral("stopped"));
    // A failed finish turns a status of 0 into 1, but a nonzero status from the loop is returned
    // unchanged.
    if (timingRecord && !timingRecord->finish(&error)) {
        err << "vx-virtual-pen: " << error << "\n";
        return status != 0 ? status : 1;
    }
    return status;
}
