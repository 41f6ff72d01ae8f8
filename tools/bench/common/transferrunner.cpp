/*
 * Drives one DfuDevice on a private worker thread while the calling thread runs a local event loop
 * until the device signals completion or an error. Direct connections stamp the end time and fill
 * the Outcome on the worker, while queued connections end the loop. startDFU is queued onto the
 * worker once the thread is running, so the start stamp is taken there too. The Outcome lives on
 * this stack frame and is captured by reference, and it is returned only after the worker has
 * stopped and been joined.
 */
#include "transferrunner.h"

#include "dfu/dfudevice.h"

#include <QEventLoop>
#include <QThread>

TransferRunner::Outcome TransferRunner::run(const Clock &clock, quint64 address, bool receiveProgress)
{
    Outcome outcome;
    QThread worker;
    auto *device = new DfuDevice(address);
    device->moveToThread(&worker);
    // The device belongs to the worker thread after the move, so it is deleted there once the
    // thread finishes.
    QObject::connect(&worker, &QThread::finished, device, &QObject::deleteLater);

    QEventLoop loop;
    // Stamped on the worker, as the signal leaves; the loop learns of it through the queue.
    QObject::connect(device, &DfuDevice::dfuUploadCompleted, device, [&outcome, &clock] {
        outcome.endedAt = clock();
        outcome.completed = true;
    }, Qt::DirectConnection);
    QObject::connect(device, &DfuDevice::handleDfuError, device, [&outcome, &clock](const QString &message) {
        outcome.endedAt = clock();
        outcome.error = message;
    }, Qt::DirectConnection);
    // The direct slot for the same signal runs at emission, so outcome is already filled when the
    // queued quit reaches the loop. A signal emitted before exec starts waits in the queue.
    QObject::connect(device, &DfuDevice::dfuUploadCompleted, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QObject::connect(device, &DfuDevice::handleDfuError, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    // The window's progress bar takes each report through the queue; so does this.
    if (receiveProgress) {
        QObject::connect(device, &DfuDevice::uploadProgress, &loop,
                         [&outcome](const float &) { ++outcome.progressReports; }, Qt::QueuedConnection);
    }

    worker.start();
    // Queued to the device, which lives on the worker, so both the start stamp and startDFU run on
    // that thread after start().
    QMetaObject::invokeMethod(device, [device, &outcome, &clock] {
        outcome.startedAt = clock();
        device->startDFU();
    }, Qt::QueuedConnection);
    loop.exec();
    // The worker is stopped and joined before returning, so no worker code touches outcome or
    // clock after this frame ends, and the device's deleteLater has run.
    worker.quit();
    worker.wait();
    return outcome;
}
