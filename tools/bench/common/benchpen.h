#pragma once

#include "virtualpen/penconfig.h"

#include <QtGlobal>

#include <memory>

class TimedHub;

namespace virtualpen {
class VirtualPen;
}

// A fresh virtual pen installed as the platform backend and restarted into its bootloader, as
// the window finds it when the transfer starts.
class BenchPen
{
public:
    static constexpr quint64 applicationAddress = Q_UINT64_C(0xC0FFEE000010);
    static constexpr quint64 bootloaderAddress = applicationAddress + 1;

    explicit BenchPen(const virtualpen::PenConfig &config);
    ~BenchPen();

    // False when the bootloader did not come up.
    bool startBootloader();

    virtualpen::VirtualPen &pen() const { return *device; }
    // The connection event that carried the restart command, on the pen's clock: the link
    // still counts it when the transfer starts.
    qint64 restartCommandEvent() const { return restartEvent; }
    TimedHub &hub() const { return *timedHub; }

private:
    std::shared_ptr<virtualpen::VirtualPen> device;
    std::shared_ptr<TimedHub> timedHub;
    qint64 restartEvent = 0;
};
