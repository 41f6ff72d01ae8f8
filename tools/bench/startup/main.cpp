// vx-bench-startup <vx-firmware-update> <vx-bench-barewindow> <probe.so> [rounds]: start-up to
// the first exposed window and peak resident memory of the utility against a bare Qt Widgets
// window of the same size, both on the offscreen platform, started in alternation.
#include "launch.h"

#include "benchstats.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

struct Side
{
    QVector<double> exposeMs, frameMs, peakRssMb, cpuMs;

    void add(const Launch &launch)
    {
        exposeMs.append(launch.exposeMs);
        frameMs.append(launch.frameMs);
        peakRssMb.append(launch.peakRssMb);
        cpuMs.append(launch.cpuMs);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QTextStream out(stdout);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4) {
        out << "usage: vx-bench-startup <vx-firmware-update> <vx-bench-barewindow> <probe.so> [rounds]\n";
        return 2;
    }
    const QString utility = arguments.at(1);
    const QString bare = arguments.at(2);
    const QString probe = arguments.at(3);
    const int rounds = arguments.size() > 4 ? qMax(1, arguments.at(4).toInt()) : 15;
    // No bluetoothd: the utility finds no system bus and goes on without Bluetooth, as on a
    // machine without BlueZ. The bare window has nothing to find.
    const QStringList environment{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vx-bench")};

    // A first start of each warms the caches (fonts, libraries) and tells the window's size.
    const Launch first = Launch::run(utility, {}, probe, environment);
    if (!first.ok) {
        out << first.failure << "\n";
        return 1;
    }
    const QStringList size{QString::number(first.windowSize.width()), QString::number(first.windowSize.height())};
    const Launch warm = Launch::run(bare, size, probe, environment);
    if (!warm.ok) {
        out << warm.failure << "\n";
        return 1;
    }
    out << "start-up on the offscreen platform, " << rounds << " alternating pairs, window "
        << first.windowSize.width() << "x" << first.windowSize.height() << ", no system bus\n";

    // A third program shows how much of the gap any window with text pays: font matching,
    // loading and shaping, which a window without text never does.
    const QStringList labelled = size + QStringList{QStringLiteral("VX Zaro Pen Firmware Update Utility")};
    Side utilitySide, bareSide, labelSide;
    QVector<double> exposeRatios, frameRatios, rssRatios, labelFrameRatios, labelRssRatios;
    for (int round = 0; round < rounds; ++round) {
        // The order turns every round, so a trend within a round touches each program alike.
        Launch launches[3];
        for (int i = 0; i < 3; ++i) {
            const int which = (i + round) % 3;
            launches[which] = Launch::run(which == 0 ? utility : bare,
                                          which == 0 ? QStringList() : which == 1 ? size : labelled, probe,
                                          environment);
            if (!launches[which].ok) {
                out << launches[which].failure << "\n";
                return 1;
            }
        }
        const Launch &u = launches[0];
        const Launch &w = launches[1];
        const Launch &l = launches[2];
        if (w.windowSize != u.windowSize || l.windowSize != u.windowSize) {
            out << "a bare window came up at another size\n";
            return 1;
        }
        utilitySide.add(u);
        bareSide.add(w);
        labelSide.add(l);
        exposeRatios.append(u.exposeMs / w.exposeMs);
        frameRatios.append(u.frameMs / w.frameMs);
        rssRatios.append(u.peakRssMb / w.peakRssMb);
        labelFrameRatios.append(u.frameMs / l.frameMs);
        labelRssRatios.append(u.peakRssMb / l.peakRssMb);
    }

    using benchstats::spread;
    out << "                        utility                 bare window             ratio (goal <= 1.3)\n";
    out << QStringLiteral("to first expose, ms     %1 %2 %3\n")
               .arg(spread(utilitySide.exposeMs, 1), -23)
               .arg(spread(bareSide.exposeMs, 1), -23)
               .arg(spread(exposeRatios, 3));
    out << QStringLiteral("to first frame, ms      %1 %2 %3\n")
               .arg(spread(utilitySide.frameMs, 1), -23)
               .arg(spread(bareSide.frameMs, 1), -23)
               .arg(spread(frameRatios, 3));
    out << QStringLiteral("peak RSS, MiB           %1 %2 %3\n")
               .arg(spread(utilitySide.peakRssMb, 1), -23)
               .arg(spread(bareSide.peakRssMb, 1), -23)
               .arg(spread(rssRatios, 3));
    out << QStringLiteral("CPU to first frame, ms  %1 %2\n")
               .arg(spread(utilitySide.cpuMs, 1), -23)
               .arg(spread(bareSide.cpuMs, 1), -23);
    out << QStringLiteral("a window with one label (fonts loaded as it paints): to first frame %1 ms, peak RSS %2 MiB;\n"
                          "  the utility against it: first frame x%3, peak RSS x%4\n")
               .arg(spread(labelSide.frameMs, 1))
               .arg(spread(labelSide.peakRssMb, 1))
               .arg(spread(labelFrameRatios, 3))
               .arg(spread(labelRssRatios, 3));
    const bool met = benchstats::median(exposeRatios) <= 1.3 && benchstats::median(rssRatios) <= 1.3;
    out << "start-up goal (median start-up and peak RSS ratios <= 1.3): " << (met ? "met" : "MISSED") << "\n";
    return 0;
}
