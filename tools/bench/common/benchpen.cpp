/*
 * Builds a virtual pen, wraps it in a TimedHub and installs an in-process backend over that hub,
 * so the platform layer reaches this pen through the hub. startBootloader must follow
 * construction. It initializes the platform, powers the pen on, writes one zero byte to the pen
 * command characteristic at the application address, waits for the bootloader endpoint and then
 * keeps the time of the last write the pen received.
 */
#include "benchpen.h"

#include "timedhub.h"

#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

namespace {

constexpr int bootloaderTimeoutMs = 10000;

} // namespace

BenchPen::BenchPen(const virtualpen::PenConfig &config)
    : device(std::make_shared<virtualpen::VirtualPen>(config)), timedHub(std::make_shared<TimedHub>(device))
{
    platform::installBackend(std::make_shared<virtualpen::InProcessBackend>(timedHub));
}

BenchPen::~BenchPen() = default;

bool BenchPen::startBootloader()
{
    if (!platform::initialize())
        return false;
    device->powerOn();
    const auto status = device->write(applicationAddress, virtualpen::uuids::penCommand(), QByteArray(1, '\0'),
                                      virtualpen::WriteType::WithoutResponse);
    if (status != virtualpen::AttStatus::Success)
        return false;
    if (!timedHub->waitForEndpoint(bootloaderAddress, bootloaderTimeoutMs))
        return false;
    const auto writes = device->receivedWrites();
    if (writes.isEmpty())
        return false;
    // The last received write is taken as the restart command. The list is cleared only after its
    // time has been read.
    restartEvent = writes.last().takenAt;
    device->clearReceivedWrites();
    return true;
}
