#pragma once

#include <QObject>
#include <QStringList>
#include <QVector>

// Receives a transfer's signals the way the window does: on its own thread, through queued
// connections, with slots of the window's names.
class TransferRecorder : public QObject
{
    Q_OBJECT

public:
    static QString completion() { return QStringLiteral("dfuUploadCompleted()"); }

    QVector<float> progress;
    // The end signals in their order: completion() for a completion, else the error text.
    QStringList endSignals;

    bool ended() const { return !endSignals.isEmpty(); }

public slots:
    void on_dfu_uploadProgress(const float &value) { progress.append(value); }
    void on_dfu_uploadComplete() { endSignals.append(completion()); }
    void handleDfuError(const QString &message) { endSignals.append(message); }
};
