#pragma once

#include "virtualpen/penconfig.h"

#include <QVector>
#include <QtGlobal>

// The shortest time the pen's link model allows for a given sequence of attribute operations,
// replayed through the pen's own LinkSchedule with a client that spends nothing between them.
//
// A write request returns when its response is back (taken + response latency) and, when the
// pen answers it on the control point, not before that notification (taken + answer latency).
// A write command returns as soon as the link's transmit queue has room for it.
//
// `reactionUs` is what the client spends after each call the link held up. With 0 the next
// write can go out in the very event whose arrival ended the previous call; any client that
// takes time to react, however little, misses that event: its figure is the one with 1 µs.
class LinkFloor
{
public:
    enum class Operation { Request, AnsweredRequest, Command };

    struct Result
    {
        qint64 endsAt = 0;       // when the last call returns, on the pen's clock
        QVector<qint64> takenAt; // the event that carries each operation
    };

    // `busyEvent`: an event that already carries a write command when the replay starts (the
    // pen's restart into its bootloader), or -1.
    static Result replay(const virtualpen::LinkModel &link, qint64 busyEvent, qint64 startsAt,
                         const QVector<Operation> &operations, qint64 reactionUs);
};
