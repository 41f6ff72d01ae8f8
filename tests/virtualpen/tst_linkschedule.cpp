// Which connection event carries each write, and when the writer gets its call back.

#include "linkschedule.h"

#include <QtTest>

using virtualpen::LinkModel;
using virtualpen::LinkSchedule;

class LinkScheduleTest : public QObject
{
    Q_OBJECT

private slots:
    void eventAssignment_data();
    void eventAssignment();
    void laterWritesStartFromTheNextEvent();
    void responseLatency();
    void intervalInMicroseconds();
};

void LinkScheduleTest::eventAssignment_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("packetsPerEvent");
    QTest::addColumn<QString>("writes"); // c: write command, r: write request; all at time 0
    // eventsMs gives, for each write in order, the event in milliseconds that assign() must
    // report; the test multiplies by 1000 because the schedule works in microseconds.
    QTest::addColumn<QVector<int>>("eventsMs");

    QTest::newRow("no link delays") << 0 << 6 << "ccrc" << QVector<int>{0, 0, 0, 0};
    QTest::newRow("commands fill events") << 10 << 3 << "ccccccc" << QVector<int>{0, 0, 0, 10, 10, 10, 20};
    // Three commands fill the event at 0 and the fourth command opens the event at 10; the request
    // cannot join that partly used event, so it gets 20.
    QTest::newRow("a request takes the next free event") << 10 << 3 << "ccccr" << QVector<int>{0, 0, 0, 10, 20};
    // The first request takes the event at 0 alone, so the command after it moves to 10, and each
    // later request takes an event of its own.
    QTest::newRow("nothing shares a request's event") << 10 << 3 << "rcrr" << QVector<int>{0, 10, 20, 30};
    QTest::newRow("one packet per event") << 10 << 1 << "ccc" << QVector<int>{0, 10, 20};
}

void LinkScheduleTest::eventAssignment()
{
    QFETCH(int, intervalMs);
    QFETCH(int, packetsPerEvent);
    QFETCH(QString, writes);
    QFETCH(QVector<int>, eventsMs);
    LinkModel link;
    link.connectionIntervalMs = intervalMs;
    link.packetsPerEvent = packetsPerEvent;
    LinkSchedule schedule(link);
    for (int i = 0; i < writes.size(); ++i) {
        const bool request = writes.at(i) == QLatin1Char('r');
        const LinkSchedule::Slot slot = schedule.assign(0, request);
        // For example, with interval 10 and three per event, the fourth command has takenAt 10000
        // and waitUntil 0: one interval earlier.
        QCOMPARE(slot.takenAt, qint64(eventsMs.at(i)) * 1000);
        // A request returns with its event; a command as soon as the queue has room for it.
        const qint64 expectedReturn = request || intervalMs == 0 ? slot.takenAt
                                                                 : slot.takenAt - qint64(intervalMs) * 1000;
        QCOMPARE(slot.waitUntil, expectedReturn);
    }
}

void LinkScheduleTest::laterWritesStartFromTheNextEvent()
{
    LinkModel link;
    link.connectionIntervalMs = 10;
    link.packetsPerEvent = 4;
    LinkSchedule schedule(link);
    QCOMPARE(schedule.assign(0, false).takenAt, qint64(0));
    // At 95 ms the event at 90 ms is already past, so the write goes to the next multiple of the
    // interval, 100 ms, and the second call shares it.
    QCOMPARE(schedule.assign(95'000, false).takenAt, qint64(100'000));
    QCOMPARE(schedule.assign(95'000, false).takenAt, qint64(100'000));
    // A write made exactly at an event time still joins that event, as the third of four packets
    // at 100 ms.
    QCOMPARE(schedule.assign(100'000, false).takenAt, qint64(100'000));
}

void LinkScheduleTest::responseLatency()
{
    LinkModel link;
    // A default model gives latency 0. With only an interval set, latency is one interval, and an
    // explicit write response latency replaces it.
    QCOMPARE(LinkSchedule(link).responseLatency(), qint64(0));
    link.connectionIntervalMs = 15;
    QCOMPARE(LinkSchedule(link).responseLatency(), qint64(15'000));
    link.writeResponseLatencyMs = 40;
    QCOMPARE(LinkSchedule(link).responseLatency(), qint64(40'000));
}

void LinkScheduleTest::intervalInMicroseconds()
{
    LinkModel link;
    link.connectionIntervalMs = 10; // overridden by the finer figure
    link.connectionIntervalUs = 7500;
    link.packetsPerEvent = 2;
    LinkSchedule schedule(link);
    QCOMPARE(schedule.responseLatency(), qint64(7500));
    // A write at 1 µs has missed the event at 0, so it waits for the first event at 7500 µs.
    QCOMPARE(schedule.assign(1, false).takenAt, qint64(7500));
    QCOMPARE(schedule.assign(1, false).takenAt, qint64(7500));
    const LinkSchedule::Slot third = schedule.assign(1, false);
    // Two packets fill the event at 7500, so the third goes to 15000. Being a command, it returns
    // one interval earlier, at 7500.
    QCOMPARE(third.takenAt, qint64(15'000));
    QCOMPARE(third.waitUntil, qint64(7500));
    // A request at 7501 cannot share the event at 15000, which already holds a command, so it
    // takes 22500.
    QCOMPARE(schedule.assign(7501, true).takenAt, qint64(22'500));
}

QTEST_GUILESS_MAIN(LinkScheduleTest)
#include "tst_linkschedule.moc"
