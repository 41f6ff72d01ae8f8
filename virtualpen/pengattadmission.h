#pragma once

#include "pentypes.h"

namespace virtualpen {

// Decides, as the link and the client's stack would, whether an attribute operation reaches
// the pen at all: is anything there at that address, does the characteristic exist and permit
// the operation, does the value fit the ATT MTU.
class PenGattAdmission
{
public:
    enum class Access { Read, Write, WriteWithoutResponse, Notify };

    // The ATT MTU a link can have: 23 without an exchange, 247 at most with this pen.
    static int boundedMtu(int mtu);

    PenGattAdmission(quint64 applicationAddress, int attMtu);

    quint64 applicationAddress() const { return m_applicationAddress; }
    quint64 bootloaderAddress() const { return m_applicationAddress + 1; }
    int maxValueLength() const { return m_attMtu - 3; }

    bool reachable(PenMode mode, bool advertising, quint64 address) const;
    AttStatus admit(PenMode mode, bool advertising, quint64 address, const QUuid &characteristic,
                    Access access, int valueLength = 0) const;
    // A write command the server does not take is dropped without a word: ATT has no answer
    // for commands.
    bool ignoredSilently(PenMode mode, const QUuid &characteristic, Access access) const;

private:
    quint64 m_applicationAddress;
    int m_attMtu;
};

} // namespace virtualpen
