/*
 * Starts a program with posix_spawn and times it to its first exposed window, reading the one line
 * the preloaded probe writes into a pipe. `run` builds argv and the environment first, then takes
 * the clock and spawns. It reads the pipe until end of file, reaps the child with wait4 to get its
 * resource usage, and parses the four reported fields.
 */
#include "launch.h"

#include <QByteArray>
#include <QVector>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The same CLOCK_MONOTONIC the probe reads, so its stamps subtract directly from startedAt.
long long monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double milliseconds(const timeval &time)
{
    // 1 s and 250000 us give 1250 ms.
    return double(time.tv_sec) * 1000 + double(time.tv_usec) / 1000;
}

// Everything the child needs, built before the clock starts.
struct Command
{
    // argv and envp point into these entries, so storage must outlive the spawn and stay unchanged
    // after seal.
    QVector<QByteArray> storage;
    QVector<char *> argv, envp;

    void seal(QVector<char *> &pointers, int from, int count)
    {
        // Adds pointers for entries from..from+count-1, then the null that ends an exec-style
        // array.
        for (int i = from; i < from + count; ++i)
            pointers.append(storage[i].data());
        pointers.append(nullptr);
    }
};

} // namespace

Launch Launch::run(const QString &program, const QStringList &arguments, const QString &probe,
                   const QStringList &extraEnvironment)
{
    Launch launch;
    int channel[2];
    // Both ends are close-on-exec. Only the dup2 copy, which has that flag cleared, reaches the
    // child.
    if (pipe2(channel, O_CLOEXEC) != 0) {
        launch.failure = QStringLiteral("pipe failed");
        return launch;
    }
    // The child gets the write end under a fixed number, without close-on-exec.
    constexpr int childDescriptor = 50;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], childDescriptor);
    // The programs' own complaints (no runtime folder, the offscreen platform's limits) would
    // drown the figures.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    Command command;
    command.storage.append(program.toLocal8Bit());
    for (const QString &argument : arguments)
        command.storage.append(argument.toLocal8Bit());
    // Entries before this index become argv, and the rest become envp.
    const int environmentFrom = command.storage.size();
    for (char **entry = environ; *entry; ++entry) {
        const QByteArray variable(*entry);
        // Inherited values are dropped so the ones appended below are the only ones.
        if (!variable.startsWith("LD_PRELOAD=") && !variable.startsWith("QT_QPA_PLATFORM="))
            command.storage.append(variable);
    }
    command.storage.append("QT_QPA_PLATFORM=offscreen");
    command.storage.append("LD_PRELOAD=" + probe.toLocal8Bit());
    command.storage.append("VX_BENCH_PROBE_FD=" + QByteArray::number(childDescriptor));
    for (const QString &variable : extraEnvironment)
        command.storage.append(variable.toLocal8Bit());
    command.seal(command.argv, 0, environmentFrom);
    command.seal(command.envp, environmentFrom, command.storage.size() - environmentFrom);

    // Everything is built before this point, so the timing covers only the spawn and the child's
    // start.
    const long long startedAt = monotonicNanoseconds();
    pid_t child = 0;
    const int spawned = posix_spawn(&child, command.argv[0], &actions, nullptr, command.argv.data(),
                                    command.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or read would never see end of file once the child
    // exits.
    close(channel[1]);
    if (spawned != 0) {
        close(channel[0]);
        launch.failure = QStringLiteral("cannot start %1").arg(program);
        return launch;
    }

    QByteArray report;
    char buffer[256];
    for (;;) {
        // Reads until end of file, retrying on EINTR; any other error ends the loop with whatever
        // was read.
        const ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got > 0) {
            report.append(buffer, int(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    close(channel[0]);
    int status = 0;
    rusage usage{};
    // Retries on EINTR; wait4 also returns the child's resource usage.
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }

    const QList<QByteArray> fields = report.trimmed().split(' ');
    // Fails unless the probe wrote four fields and the child exited with 0. A child killed by a
    // signal, or the probe's exit 3 after a short write, fails too. "1050 1090 800 600" splits
    // into four.
    if (fields.size() != 4 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        launch.failure = QStringLiteral("%1 ended without reporting an exposed window").arg(program);
        return launch;
    }
    // An expose stamp of 1,050,000,000 ns with startedAt 1,000,000,000 gives 50 ms.
    launch.exposeMs = double(fields.at(0).toLongLong() - startedAt) / 1e6;
    launch.frameMs = double(fields.at(1).toLongLong() - startedAt) / 1e6;
    launch.windowSize = QSize(fields.at(2).toInt(), fields.at(3).toInt());
    // Linux gives ru_maxrss in KiB, so dividing by 1024 gives MiB.
    launch.peakRssMb = double(usage.ru_maxrss) / 1024;
    launch.cpuMs = milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime);
    launch.ok = true;
    return launch;
}
