/*
 * Gives AcquireWrite a nonblocking local sequenced-packet socket pair: one end goes to the client
 * through D-Bus, the other is watched by a QSocketNotifier and drained on each wakeup, with one
 * packet signal per datagram read and closedByClient once the stream ends or fails.
 */
#include "virtualpen/dbus/acquiredwrite.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace virtualpen {

namespace {

// bluetoothd reads at most this much per packet from an acquired socket.
constexpr int packetBufferSize = 512;

} // namespace

// On failure error receives the system's message and nullptr is returned; error must not be null.
std::unique_ptr<AcquiredWrite> AcquiredWrite::open(QString *error, QObject *parent)
{
    int ends[2] = {-1, -1};
    if (::socketpair(AF_LOCAL, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<AcquiredWrite>(new AcquiredWrite(ends[0], ends[1], parent));
}

AcquiredWrite::AcquiredWrite(int ownEnd, int clientEnd, QObject *parent)
    : QObject(parent), m_ownEnd(ownEnd), m_clientEnd(clientEnd)
{
    // QDBusUnixFileDescriptor keeps its own duplicate.
    ::close(clientEnd);
    m_reader = new QSocketNotifier(m_ownEnd, QSocketNotifier::Read, this);
    connect(m_reader, &QSocketNotifier::activated, this, &AcquiredWrite::readPackets);
}

AcquiredWrite::~AcquiredWrite()
{
    // The notifier is turned off before the descriptor it watches is closed.
    m_reader->setEnabled(false);
    ::shutdown(m_ownEnd, SHUT_RDWR);
    ::close(m_ownEnd);
}

void AcquiredWrite::readPackets()
{
    // On a sequenced-packet socket, a datagram longer than this buffer loses its tail.
    char buffer[packetBufferSize];
    // Reading goes on until the socket is empty, so one wakeup delivers every waiting packet.
    for (;;) {
        const ssize_t size = ::recv(m_ownEnd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size > 0) {
            emit packet(QByteArray(buffer, int(size)));
            continue;
        }
        // EINTR is treated like an empty socket: the next notifier wakeup reads again.
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // End of stream or an error: the client let go.
        m_reader->setEnabled(false);
        emit closedByClient();
        return;
    }
}

} // namespace virtualpen
