/*
 * Runs ATT traffic for one pen address on two single-thread pools: requests and reads on one,
 * write commands on the other, so commands keep flowing while a request waits. Each request notes
 * how many commands were queued before it and waits until that many have been taken, keeping the
 * order in which it and earlier commands were issued. A link counter makes queued work skip the
 * pen after newLink or destruction, and results go back to the caller's context through queued
 * invocations.
 */
#include "virtualpen/dbus/attbearer.h"

#include "virtualpen/virtualpen.h"

#include <QMetaObject>
#include <QRunnable>

#include <chrono>

namespace virtualpen {

namespace {

// A request waits at most this long for the commands ahead of it; the pen takes every write
// within its link model's delays, so only a wedged pen reaches it.
constexpr std::chrono::seconds commandDrainBound(30);

// done runs later on the context's thread; an empty callback is simply skipped.
template<typename Result>
void deliver(QObject *context, std::function<void(Result)> done, Result result)
{
    if (!done)
        return;
    QMetaObject::invokeMethod(context, [done = std::move(done), result] { done(result); },
                              Qt::QueuedConnection);
}

} // namespace

AttBearer::AttBearer(std::shared_ptr<VirtualPen> pen, quint64 address)
    : m_pen(std::move(pen)), m_address(address)
{
    // One thread per pool keeps each queue first in, first out; an expiry of -1 keeps that thread
    // alive while idle.
    m_requests.setMaxThreadCount(1);
    m_commands.setMaxThreadCount(1);
    m_requests.setExpiryTimeout(-1);
    m_commands.setExpiryTimeout(-1);
}

// Raising closing and the link number makes waiting requests give up and queued commands skip the
// pen; clear drops runnables not yet started, whose callbacks never run; waitForDone keeps members
// alive until the running ones, which use this, have finished.
AttBearer::~AttBearer()
{
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        m_state.closing = true;
        ++m_state.link;
    }
    m_state.commandTaken.notify_all();
    m_requests.clear();
    m_commands.clear();
    m_requests.waitForDone();
    m_commands.waitForDone();
}

void AttBearer::newLink()
{
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        ++m_state.link;
    }
    // Requests waiting for commands wake now and see the link has changed.
    m_state.commandTaken.notify_all();
}

void AttBearer::read(const QUuid &characteristic, QObject *context, std::function<void(ReadResult)> done)
{
    quint64 commandsBefore = 0;
    quint64 link = 0;
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        commandsBefore = m_state.commandsQueued;
        link = m_state.link;
    }
    m_requests.start(QRunnable::create([this, characteristic, context, done, commandsBefore, link] {
        ReadResult result;
        // A request that loses its turn returns a default ReadResult without reading.
        if (awaitTurn(commandsBefore, link))
            result = m_pen->read(m_address, characteristic);
        deliver<ReadResult>(context, done, result);
    }));
}

void AttBearer::writeRequest(const QUuid &characteristic, const QByteArray &value, QObject *context,
                             std::function<void(AttStatus)> done)
{
    request([this, characteristic, value](VirtualPen &pen) {
        return pen.write(m_address, characteristic, value, WriteType::WithResponse);
    }, context, std::move(done));
}

void AttBearer::setNotify(const QUuid &characteristic, bool enabled, QObject *context,
                          std::function<void(AttStatus)> done)
{
    request([this, characteristic, enabled](VirtualPen &pen) {
        return pen.setNotify(m_address, characteristic, enabled);
    }, context, std::move(done));
}

void AttBearer::request(std::function<AttStatus(VirtualPen &)> operation, QObject *context,
                        std::function<void(AttStatus)> done)
{
    quint64 commandsBefore = 0;
    quint64 link = 0;
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        commandsBefore = m_state.commandsQueued;
        link = m_state.link;
    }
    m_requests.start(QRunnable::create([this, operation, context, done, commandsBefore, link] {
        // Abandoned requests report Unreachable.
        AttStatus status = AttStatus::Unreachable;
        if (awaitTurn(commandsBefore, link))
            status = operation(*m_pen);
        deliver<AttStatus>(context, done, status);
    }));
}

// On the single request thread this runs after every request queued before it has finished or
// given up.
void AttBearer::afterRequests(QObject *context, std::function<void()> done)
{
    m_requests.start(QRunnable::create([context, done] {
        QMetaObject::invokeMethod(context, done, Qt::QueuedConnection);
    }));
}

void AttBearer::writeCommand(const QUuid &characteristic, const QByteArray &value)
{
    quint64 link = 0;
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        // Counted when queued, so any request made after this waits for this command.
        ++m_state.commandsQueued;
        link = m_state.link;
    }
    m_commands.start(QRunnable::create([this, characteristic, value, link] {
        bool current = false;
        {
            std::lock_guard<std::mutex> lock(m_state.mutex);
            // A command queued for an earlier link, or during shutdown, never reaches the pen.
            current = !m_state.closing && m_state.link == link;
        }
        // A write command is never answered, so its outcome goes nowhere, as on the air.
        if (current)
            m_pen->write(m_address, characteristic, value, WriteType::WithoutResponse);
        {
            std::lock_guard<std::mutex> lock(m_state.mutex);
            // Counted even when skipped, so requests waiting on it are not held up.
            ++m_state.commandsTaken;
        }
        m_state.commandTaken.notify_all();
    }));
}

// Example: commandsBefore 3 with 2 taken waits; after the third it goes on. After 30 seconds
// wait_for returns false, and a closed bearer or a new link also make the request give up.
bool AttBearer::awaitTurn(quint64 commandsBefore, quint64 link)
{
    std::unique_lock<std::mutex> lock(m_state.mutex);
    const bool turn = m_state.commandTaken.wait_for(lock, commandDrainBound, [&] {
        return m_state.closing || m_state.link != link || m_state.commandsTaken >= commandsBefore;
    });
    return turn && !m_state.closing && m_state.link == link;
}

} // namespace virtualpen
