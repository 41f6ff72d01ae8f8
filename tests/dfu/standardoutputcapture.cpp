/*
 * Points descriptor 1 at a temporary file after flushing stdio, keeping a duplicate of the old
 * descriptor. finish() restores it once and reads the file back. If the file or the duplicate
 * fails, nothing is redirected.
 */
#include "standardoutputcapture.h"

#include <cstdio>

#include <unistd.h>

StandardOutputCapture::StandardOutputCapture()
{
    if (!file.open())
        return;
    std::fflush(stdout);
    savedOutput = ::dup(STDOUT_FILENO);
    if (savedOutput >= 0)
        ::dup2(file.handle(), STDOUT_FILENO);
}

StandardOutputCapture::~StandardOutputCapture()
{
    finish();
}

QByteArray StandardOutputCapture::finish()
{
    if (savedOutput < 0)
        return QByteArray();
    std::fflush(stdout);
    ::dup2(savedOutput, STDOUT_FILENO);
    ::close(savedOutput);
    savedOutput = -1;
    file.seek(0);
    return file.readAll();
}
