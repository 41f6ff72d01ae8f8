#pragma once

#include "discovery/discovereddevice.h"
#include "discovery/watcheravailability.h"
#include "platform/gatttypes.h"
#include "ui_vxfirmwareupdategui.h"

#include <QMainWindow>
#include <QMutex>
#include <QThread>
#include <QVector>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace platform {
class DeviceWatcher;
class GattCharacteristic;
struct DeviceInformation;
struct DeviceInformationUpdate;
} // namespace platform

class VxFirmwareUpdateGui : public QMainWindow
{
    Q_OBJECT

public:
    explicit VxFirmwareUpdateGui(QWidget *parent = nullptr);
    ~VxFirmwareUpdateGui() override;

private slots:
    void on_upgradeButton_clicked();
    void on_exitButton_clicked();
    void on_pairingButton_clicked();
    void on_dfu_uploadProgress(const float &value);
    void on_dfu_uploadComplete();
    void on_dfu_updating();
    void on_dfu_finished();
    void on_process_device_discovery();
    void handleDfuError(const QString &);

private:
    // From the Update click until the workflow ends: Update is shown but disabled.
    bool isWorkflowRunning() const;
    // Hands the bootloader at `address` to a new worker on dfuThread.
    void startTransfer(quint64 address);

    // The watcher's handlers run on the platform's event thread, each under deviceListMutex.
    void startDeviceWatcher();
    void stopDeviceWatcher();
    void addDevice(const platform::DeviceInformation &endpoint);
    void updateDevice(const platform::DeviceInformationUpdate &update);
    void removeDevice(const platform::DeviceInformationUpdate &update);
    void showBluetoothUnavailable();

    // Both talk to the pen synchronously on the calling thread and keep no handle afterwards.
    bool queryFirmwareVersion(quint64 address);
    bool readPnpVersion(platform::GattCharacteristic &characteristic);
    bool switchToBootloader(quint64 address);
    bool writeBootloaderCommand(platform::GattCharacteristic &characteristic);

    // Tests reach the table, the workflow's flags and the version, and call the pen
    // operations, through it.
    friend class VxFirmwareUpdateGuiProbe;

    Ui_VxFirmwareUpdateGuiClass ui;

    std::shared_ptr<platform::DeviceWatcher> deviceWatcher;
    std::function<void(platform::DeviceWatcher &, const platform::DeviceInformation &)> deviceAddedHandler;
    std::function<void(platform::DeviceWatcher &, const platform::DeviceInformationUpdate &)> deviceUpdatedHandler;
    std::function<void(platform::DeviceWatcher &, const platform::DeviceInformationUpdate &)> deviceRemovedHandler;
    std::function<void(platform::DeviceWatcher &)> enumerationCompletedHandler;
    std::function<void(platform::DeviceWatcher &)> watcherStoppedHandler;
    platform::EventToken deviceAddedToken = 0;
    platform::EventToken deviceUpdatedToken = 0;
    platform::EventToken deviceRemovedToken = 0;
    platform::EventToken enumerationCompletedToken = 0;
    platform::EventToken watcherStoppedToken = 0;
    discovery::WatcherAvailability watcherAvailability;

    QMutex deviceListMutex;
    QThread dfuThread;
    QVector<DiscoveredDevice> deviceList;
    bool bootloaderMode = false; // while set, only bootloader records count
    qint32 retryCount = 0;       // ticks without a find still allowed
    quint16 firmwareVersion = 0;
};
