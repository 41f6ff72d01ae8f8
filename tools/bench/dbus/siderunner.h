#pragma once

#include "bareclient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QVector>

#include <optional>

class PenBusProcess;
class QTextStream;

// The three ways the transfer goes over the bus in vx-bench-dbus.
enum class Side { Utility, Quiet, Bare };

// "utility", "no-progress-receiver", "bare-client": also the label of its callgrind dump.
const char *labelOf(Side side);

// One transfer: CPU times are of this process, all threads, user and kernel; `switches` counts
// the times one of its threads went to sleep waiting (a wake-up of another thread or process
// ends each).
struct Sample
{
    double wallMs = 0, cpuMs = 0, userMs = 0, systemMs = 0, penCpuMs = 0, switches = 0;
};

struct Samples
{
    QVector<double> wallMs, cpuMs, systemMs, penCpuMs, switches;

    void append(const Sample &sample);
};

// Runs one whole transfer of a side on a pen brought into its bootloader just before, timing
// its wall time and the CPU time of this process and of the pen; under callgrind the
// instructions of the transfer alone are dumped with the side's label.
class SideRunner
{
public:
    SideRunner(PenBusProcess &penBus, QTextStream &out);

    // Nullopt when it failed (said on the output).
    std::optional<Sample> transfer(Side side);

private:
    PenBusProcess &penBus;
    QTextStream &out;
    BareClient bare;
    const QByteArray initPacket;
    const QByteArray image;
    QElapsedTimer clock;
};
