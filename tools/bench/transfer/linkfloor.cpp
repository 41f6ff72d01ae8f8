#include "linkfloor.h"

#include "linkschedule.h"

LinkFloor::Result LinkFloor::replay(const virtualpen::LinkModel &link, qint64 busyEvent, qint64 startsAt,
                                    const QVector<Operation> &operations, qint64 reactionUs)
{
    virtualpen::LinkSchedule schedule(link);
    if (busyEvent >= 0)
        schedule.assign(busyEvent, false);
    const qint64 responseLatency = schedule.responseLatency();
    const qint64 answerLatency = qint64(link.answerLatencyMs) * 1000;
    Result result;
    qint64 now = startsAt;
    for (const Operation operation : operations) {
        const bool request = operation != Operation::Command;
        const virtualpen::LinkSchedule::Slot slot = schedule.assign(now, request);
        result.takenAt.append(slot.takenAt);
        qint64 returnsAt = slot.waitUntil;
        if (request)
            returnsAt = slot.takenAt + responseLatency;
        if (operation == Operation::AnsweredRequest)
            returnsAt = qMax(returnsAt, slot.takenAt + answerLatency);
        if (returnsAt > now)
            now = returnsAt + reactionUs;
    }
    result.endsAt = now;
    return result;
}
