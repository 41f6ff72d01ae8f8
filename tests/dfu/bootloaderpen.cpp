/*
 * Brings a virtual pen up for the DFU tests. The pen becomes the platform backend through an
 * in-process backend, wrapped when asked. One zero byte written to its pen command characteristic
 * must then make it reachable at the bootloader address. Any failed step gives null.
 */
#include "bootloaderpen.h"

#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/penuuids.h"
#include "virtualpen/virtualpen.h"

#include <QtTest>

namespace bootloaderpen {

std::shared_ptr<virtualpen::VirtualPen> start(const virtualpen::PenConfig &config, const Wrap &wrap)
{
    auto pen = std::make_shared<virtualpen::VirtualPen>(config);
    std::shared_ptr<platform::Backend> backend = std::make_shared<virtualpen::InProcessBackend>(pen);
    platform::installBackend(wrap ? wrap(backend) : backend);
    if (!platform::initialize())
        return nullptr;
    pen->powerOn();
    if (pen->write(applicationAddress, virtualpen::uuids::penCommand(), QByteArray(1, '\0'),
                   virtualpen::WriteType::WithoutResponse)
        != virtualpen::AttStatus::Success)
        return nullptr;
    if (!QTest::qWaitFor([&pen] { return pen->isReachable(address); }))
        return nullptr;
    // The restart write is dropped so tests see only the transfer's writes.
    pen->clearReceivedWrites();
    return pen;
}

} // namespace bootloaderpen
