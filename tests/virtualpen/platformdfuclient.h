#pragma once

#include "platform/gatttypes.h"
#include "timescale.h"

#include <QByteArray>
#include <QMutex>
#include <QQueue>
#include <QString>
#include <QWaitCondition>

#include <memory>

namespace platform {
class BluetoothLEDevice;
class GattCharacteristic;
} // namespace platform

// A minimal Secure DFU client written against the platform API only, independent of the
// utility's own transfer code, so the two can check each other.
class PlatformDfuClient
{
public:
    // `answerLimitMs` bounds the wait for each answer except Execute's; a test that expects an
    // answer to be lost sets it short rather than sit out the default.
    explicit PlatformDfuClient(int answerLimitMs = scaledBoundMs(2000));
    ~PlatformDfuClient();

    bool open(quint64 bootloaderAddress);
    platform::GattCommunicationStatus enableNotifications();

    // Writes one control point request and waits (bounded) for the next notification.
    // Empty when the write failed or nothing came in time; lastWriteStatus() tells which.
    QByteArray request(const QByteArray &bytes) { return request(bytes, answerLimitMs); }
    QByteArray request(const QByteArray &bytes, int timeoutMs);
    platform::GattCommunicationStatus writePacket(const QByteArray &bytes);
    platform::GattCommunicationStatus lastWriteStatus() const { return writeStatus; }

    // The whole update: command object, then data objects of the size the bootloader allows.
    // Empty on success, else what went wrong.
    QString update(const QByteArray &initPacket, const QByteArray &image);

    // Notifications that arrived while no request waited for them.
    QByteArray takeUnclaimedNotification(int timeoutMs);

private:
    QString sendObject(quint8 type, const QByteArray &stream, int from, int size, quint32 expectedCrc);

    const int answerLimitMs;
    std::shared_ptr<platform::BluetoothLEDevice> device;
    std::shared_ptr<platform::GattCharacteristic> controlPoint;
    std::shared_ptr<platform::GattCharacteristic> packet;
    platform::EventToken token = 0;
    platform::GattCommunicationStatus writeStatus = platform::GattCommunicationStatus::Success;

    QMutex mutex;
    QWaitCondition arrived;
    QQueue<QByteArray> notifications;
};
