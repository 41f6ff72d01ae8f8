/*
 * Creates one QThread on first use, moves each DfuDevice onto it and queues its signals to a fresh
 * recorder on the calling thread. The thread's finished signal deletes the workers, so stop() ends
 * and frees them together.
 */
#include "transferrun.h"

#include "dfu/dfudevice.h"

#include <QCoreApplication>
#include <QThread>
#include <QtTest>

TransferRun::TransferRun() : current(std::make_unique<TransferRecorder>())
{
}

TransferRun::~TransferRun()
{
    stop();
}

void TransferRun::start(quint64 address, const std::function<void(DfuDevice *)> &wire)
{
    if (!thread)
        thread = std::make_unique<QThread>();
    // Replacing the recorder destroys the old one and its connections, so one transfer's signals
    // never reach the next.
    current = std::make_unique<TransferRecorder>();
    auto *worker = new DfuDevice(address);
    worker->moveToThread(thread.get());
    QObject::connect(thread.get(), &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(worker, &DfuDevice::uploadProgress, current.get(), &TransferRecorder::on_dfu_uploadProgress);
    QObject::connect(worker, &DfuDevice::handleDfuError, current.get(), &TransferRecorder::handleDfuError);
    QObject::connect(worker, &DfuDevice::dfuUploadCompleted, current.get(), &TransferRecorder::on_dfu_uploadComplete);
    if (wire)
        wire(worker);
    // A running thread has already emitted started, so startDFU is posted to the worker instead.
    if (thread->isRunning()) {
        QMetaObject::invokeMethod(worker, "startDFU", Qt::QueuedConnection);
    } else {
        QObject::connect(thread.get(), &QThread::started, worker, &DfuDevice::startDFU);
        thread->start();
    }
}

bool TransferRun::waitForEnd()
{
    return QTest::qWaitFor([this] { return current->ended(); }, boundMs);
}

bool TransferRun::finish()
{
    const bool ended = waitForEnd();
    stop();
    // With the thread gone, this delivers signals still queued for this thread, so a late second
    // end signal is recorded.
    QCoreApplication::sendPostedEvents();
    return ended;
}

void TransferRun::stop()
{
    if (!thread)
        return;
    thread->quit();
    if (!thread->wait(boundMs))
        qFatal("the transfer thread did not end within %d ms", boundMs);
    thread.reset();
}
