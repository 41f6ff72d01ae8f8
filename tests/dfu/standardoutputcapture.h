#pragma once

#include <QByteArray>
#include <QTemporaryFile>

// Sends what the process writes to standard output into a file until finish(), so a test can
// see exactly what a user on a terminal would.
class StandardOutputCapture
{
public:
    StandardOutputCapture();
    ~StandardOutputCapture();
    StandardOutputCapture(const StandardOutputCapture &) = delete;
    StandardOutputCapture &operator=(const StandardOutputCapture &) = delete;

    // Restores standard output and answers what was written meanwhile.
    QByteArray finish();

private:
    QTemporaryFile file;
    int savedOutput = -1;
};
