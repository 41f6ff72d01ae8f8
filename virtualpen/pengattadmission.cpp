#include "pengattadmission.h"

#include "pengattlayout.h"
#include "penuuids.h"

namespace virtualpen {

namespace {

constexpr int defaultAttMtu = 23;
constexpr int bootloaderMaxAttMtu = 247;

} // namespace

int PenGattAdmission::boundedMtu(int mtu)
{
    return qBound(defaultAttMtu, mtu, bootloaderMaxAttMtu);
}

PenGattAdmission::PenGattAdmission(quint64 applicationAddress, int attMtu)
    : m_applicationAddress(applicationAddress), m_attMtu(boundedMtu(attMtu))
{
}

bool PenGattAdmission::reachable(PenMode mode, bool advertising, quint64 address) const
{
    switch (mode) {
    case PenMode::Application:
        return address == m_applicationAddress;
    case PenMode::Bootloader:
        return advertising && address == bootloaderAddress();
    case PenMode::Off:
        break;
    }
    return false;
}

AttStatus PenGattAdmission::admit(PenMode mode, bool advertising, quint64 address,
                                  const QUuid &characteristic, Access access, int valueLength) const
{
    if (!reachable(mode, advertising, address))
        return AttStatus::Unreachable;
    const auto info = PenGattLayout::find(mode == PenMode::Application ? PenGattLayout::application()
                                                                      : PenGattLayout::bootloader(),
                                          characteristic);
    if (!info)
        return AttStatus::InvalidHandle;
    // The client's stack refuses a value that does not fit one ATT packet.
    if ((access == Access::Write || access == Access::WriteWithoutResponse) && valueLength > maxValueLength())
        return AttStatus::InvalidAttributeValueLength;
    switch (access) {
    case Access::Read:
        return info->read ? AttStatus::Success : AttStatus::ReadNotPermitted;
    case Access::Write:
        return info->write ? AttStatus::Success : AttStatus::WriteNotPermitted;
    case Access::WriteWithoutResponse:
        if (ignoredSilently(mode, characteristic, access))
            return AttStatus::Success;
        return info->writeWithoutResponse ? AttStatus::Success : AttStatus::WriteNotPermitted;
    case Access::Notify:
        return info->notify ? AttStatus::Success : AttStatus::RequestNotSupported;
    }
    return AttStatus::RequestNotSupported;
}

bool PenGattAdmission::ignoredSilently(PenMode mode, const QUuid &characteristic, Access access) const
{
    // The bootloader acts on control point writes only when it can authorize them, which a
    // write command never asks for: it is dropped, and the client hears nothing.
    return mode == PenMode::Bootloader && access == Access::WriteWithoutResponse
           && characteristic == uuids::dfuControlPoint();
}

} // namespace virtualpen
