#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <functional>
#include <memory>

class QString;

namespace dfu {
class DfuRequest;
struct AnswerFault;
} // namespace dfu

namespace platform {
class BluetoothLEDevice;
class GattCharacteristic;
struct GattValueChangedEventArgs;
} // namespace platform

// One firmware transfer to the pen's bootloader: loads the embedded package, opens the
// bootloader at `address`, sends the init packet as a command object and the image as data
// objects, each checked by CRC-32 before it is executed. Lives on a worker thread; startDFU()
// runs the whole transfer there and reports through the three signals only.
class DfuDevice : public QObject
{
    Q_OBJECT

public:
    explicit DfuDevice(quint64 bluetoothAddress);
    ~DfuDevice() override;

signals:
    void uploadProgress(const float &value);
    void dfuUploadCompleted();
    void handleDfuError(const QString &message);

public slots:
    void startDFU();

private:
    using ValueChangedHandler =
        std::function<void(platform::GattCharacteristic &, const platform::GattValueChangedEventArgs &)>;

    // The package.
    bool loadDfuFiles();

    // The link.
    bool connectDevice(quint64 bluetoothAddress);
    bool enableNotification();
    bool writeControlPoint(const quint8 *bytes, int length, QByteArray &answer);
    bool writePacket(const quint8 *bytes, int length);
    void onControlPointNotification(platform::GattCharacteristic &characteristic,
                                    const platform::GattValueChangedEventArgs &arguments);
    void releaseLink();

    // The object transfer.
    bool transferCommandObject();
    bool transferDataObjects();
    bool sendInitPacketData(quint32 &crc);
    void sendObjectData(quint32 &crc);
    bool sendDataObject(quint32 &crc);
    void setReceiptNotificationOff();
    bool exchange(const dfu::DfuRequest &request, QByteArray &answer, const QString &context);
    bool acknowledged(const dfu::DfuRequest &request, const QString &context);
    bool checksum(const QString &context, quint32 &bootloaderOffset, quint32 &bootloaderCrc);
    bool usable(const dfu::DfuRequest &request, const dfu::AnswerFault &fault, const QString &context);
    qint32 nextObjectSize();
    bool fail(qint32 state, const QString &reason);

    // The two ends.
    void reportDfuError();
    void finishDfu();

    std::shared_ptr<platform::BluetoothLEDevice> device;
    ValueChangedHandler valueChangedHandler;
    qint64 valueChangedToken = 0;
    std::shared_ptr<platform::GattCharacteristic> packetCharacteristic;
    std::shared_ptr<platform::GattCharacteristic> controlPointCharacteristic;

    // The hand-off between the notification handler and the waiting request; the three
    // members below the condition are guarded by the mutex.
    QMutex responseMutex;
    QWaitCondition responseArrived;
    QByteArray response;                 // the latest control point notification, whole
    QByteArray *pendingAnswer = nullptr; // where the waiting request's answer goes, until it comes
    quint8 awaitedOpcode = 0;            // the opcode that answer must echo

    QByteArray initPacket;
    QByteArray image;
    qint32 initPacketSize = 0;
    qint32 imageSize = 0;

    qint32 remaining = 0;
    qint32 offset = 0;
    qint32 objectRoom = 0;
    qint32 maxObjectSize = 0;

    qint32 dfuState = 0;
    quint64 address = 0;

    int commandObjectRepeats = 0; // sends of the init packet after the first
};
