#pragma once

#include "virtualpen/penconfig.h"

#include <QtGlobal>

#include <functional>
#include <memory>

namespace platform {
class Backend;
}
namespace virtualpen {
class VirtualPen;
}

// A virtual pen switched on, installed as the platform backend (optionally behind another
// backend that wraps it) and restarted into its bootloader, with its record of writes cleared.
namespace bootloaderpen {

constexpr quint64 applicationAddress = Q_UINT64_C(0xC0FFEE000010);
constexpr quint64 address = applicationAddress + 1;

using Wrap = std::function<std::shared_ptr<platform::Backend>(std::shared_ptr<platform::Backend>)>;

// Null when the pen did not come up in its bootloader.
std::shared_ptr<virtualpen::VirtualPen> start(const virtualpen::PenConfig &config = {}, const Wrap &wrap = {});

} // namespace bootloaderpen
