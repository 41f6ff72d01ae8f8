#pragma once

#include "virtualpen/pentypes.h"

#include <QThreadPool>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace virtualpen {

class VirtualPen;

// The ATT bearer of one device: carries the client's operations to the pen off the D-Bus
// thread, since the pen answers only as fast as its link model allows. Write commands go out
// in order on their own queue, so that they keep flowing while a request waits for its
// response; a request goes out only after every command queued before it has been taken,
// as ATT sends queued commands first. Results come back as queued calls on the context's
// thread. Operations of a link that has since dropped are not carried.
class AttBearer
{
public:
    AttBearer(std::shared_ptr<VirtualPen> pen, quint64 address);
    ~AttBearer(); // drops what is queued and waits for the pen calls in progress
    AttBearer(const AttBearer &) = delete;
    AttBearer &operator=(const AttBearer &) = delete;

    // A new link: operations queued for the previous one are dropped.
    void newLink();

    void read(const QUuid &characteristic, QObject *context, std::function<void(ReadResult)> done);
    void writeRequest(const QUuid &characteristic, const QByteArray &value, QObject *context,
                      std::function<void(AttStatus)> done);
    void writeCommand(const QUuid &characteristic, const QByteArray &value);
    void setNotify(const QUuid &characteristic, bool enabled, QObject *context,
                   std::function<void(AttStatus)> done);
    // Calls done once every request queued so far has been answered, so that what the pen
    // answered before its link dropped still arrives before the drop.
    void afterRequests(QObject *context, std::function<void()> done);

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable commandTaken;
        quint64 commandsQueued = 0;
        quint64 commandsTaken = 0;
        quint64 link = 0;
        bool closing = false;
    };

    void request(std::function<AttStatus(VirtualPen &)> operation, QObject *context,
                 std::function<void(AttStatus)> done);
    // Waits until the commands queued before a request have gone; false when the request's
    // link has gone instead.
    bool awaitTurn(quint64 commandsBefore, quint64 link);

    const std::shared_ptr<VirtualPen> m_pen;
    const quint64 m_address;
    State m_state;
    QThreadPool m_requests;
    QThreadPool m_commands;
};

} // namespace virtualpen
