#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

// One start of a Qt program on the offscreen platform with the expose probe preloaded, timed
// from just before the program is started to its first window exposed.
struct Launch
{
    bool ok = false;
    QString failure;
    double exposeMs = 0;  // start to first expose
    double frameMs = 0;   // start to the end of that expose's handling
    double peakRssMb = 0; // the process's peak resident memory (ru_maxrss)
    double cpuMs = 0;     // user + system time
    QSize windowSize;

    static Launch run(const QString &program, const QStringList &arguments, const QString &probe,
                      const QStringList &extraEnvironment);
};
