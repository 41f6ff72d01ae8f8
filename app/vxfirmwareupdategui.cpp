#include "app/vxfirmwareupdategui.h"

#include "app/bluetoothsettingslauncher.h"
#include "dfu/dfudevice.h"
#include "discovery/bluetoothaddress.h"
#include "discovery/devicenames.h"
#include "discovery/devicetable.h"
#include "discovery/endpointwatcher.h"
#include "pen/bootloadercommand.h"
#include "pen/characteristicwalk.h"
#include "pen/penidentifiers.h"
#include "pen/pnpid.h"
#include "platform/devicewatcher.h"

#include <QByteArray>
#include <QMessageBox>
#include <QMutexLocker>
#include <QTimer>

#ifdef Q_OS_WIN
#include <QProcess>
#endif

namespace {

// The watcher needs a while to hear the pens nearby; the first look waits for it.
constexpr int firstDiscoveryTickMs = 7000;
constexpr int discoveryTickMs = 1000;
constexpr int discoveryRetries = 10;
constexpr int finishingStepMs = 1000;
// Pens that report this version or a later one already run current firmware.
constexpr quint16 currentFirmwareVersion = 99;

} // namespace

VxFirmwareUpdateGui::VxFirmwareUpdateGui(QWidget *parent)
    : QMainWindow(parent)
{
    // A second registration on top of the static one: the firmware package must stay
    // readable for as long as a window can start a transfer.
    Q_INIT_RESOURCE(vxfirmwareupdategui);
    ui.setupUi(this);
    startDeviceWatcher();
}

VxFirmwareUpdateGui::~VxFirmwareUpdateGui()
{
    // A running transfer is awaited to its end: the worker still reads the package.
    dfuThread.quit();
    dfuThread.wait();
    stopDeviceWatcher();
    Q_CLEANUP_RESOURCE(vxfirmwareupdategui);
}

void VxFirmwareUpdateGui::on_upgradeButton_clicked()
{
    retryCount = discoveryRetries;
    ui.upgradeButton->setEnabled(false);
    bootloaderMode = false;
    ui.messageLabel->setText(QStringLiteral("Scan devices..."));
    QTimer::singleShot(firstDiscoveryTickMs, this, SLOT(on_process_device_discovery()));
}

void VxFirmwareUpdateGui::on_exitButton_clicked()
{
    if (isWorkflowRunning()
        && QMessageBox::warning(this, QStringLiteral("Warning"),
                                QStringLiteral("Are you sure you want to quit?"),
                                QMessageBox::Yes, QMessageBox::No)
               != QMessageBox::Yes) {
        return;
    }
    close();
}

void VxFirmwareUpdateGui::on_pairingButton_clicked()
{
#ifdef Q_OS_WIN
    QProcess process;
    process.start(QStringLiteral("control"), {QStringLiteral("bthprops.cpl")}, QIODevice::ReadWrite);
    process.waitForFinished(30000);
#else
    // Started detached: the settings program lives on its own and the window never waits.
    BluetoothSettingsLauncher launcher;
    const BluetoothSettingsLauncher::Outcome outcome = launcher.launch();
    // While an update runs the message line tells where it stands; pairing can wait.
    if (isWorkflowRunning())
        return;
    switch (outcome) {
    case BluetoothSettingsLauncher::Outcome::Started:
        break;
    case BluetoothSettingsLauncher::Outcome::NoProgramFound:
        ui.messageLabel->setText(
            QStringLiteral("No Bluetooth settings program was found. "
                           "Pair the pen with your system's Bluetooth settings."));
        break;
    case BluetoothSettingsLauncher::Outcome::StartFailed:
        ui.messageLabel->setText(
            QStringLiteral("The Bluetooth settings (%1) could not be started. "
                           "Pair the pen with your system's Bluetooth settings.")
                .arg(launcher.lastTried().program));
        break;
    }
#endif
}

void VxFirmwareUpdateGui::on_dfu_uploadProgress(const float &value)
{
    // The worker sends 0 to 100; anything else is no percentage and would make the
    // conversion undefined, so the bar stays where it is.
    if (!(value >= 0.0f && value <= 100.0f))
        return;
    ui.progressBar->setValue(static_cast<int>(value));
}

void VxFirmwareUpdateGui::on_dfu_uploadComplete()
{
    ui.messageLabel->setText(QStringLiteral("Updating firmware..."));
    on_dfu_updating();
}

void VxFirmwareUpdateGui::on_dfu_updating()
{
    // The bootloader checks and installs the image after the last object: one step a second
    // from 100 up to the bar's end.
    const int value = ui.progressBar->value() + 1;
    ui.progressBar->setValue(value);
    // At or past the end, so that a second completion signal cannot step on for ever.
    if (value >= ui.progressBar->maximum())
        on_dfu_finished();
    else
        QTimer::singleShot(finishingStepMs, this, SLOT(on_dfu_updating()));
}

void VxFirmwareUpdateGui::on_dfu_finished()
{
    ui.messageLabel->setText(QStringLiteral("Firmware update succeeded."));
    ui.upgradeButton->hide();
    ui.exitButton->setText(QStringLiteral("Done"));
}

void VxFirmwareUpdateGui::on_process_device_discovery()
{
    // The last matching record wins. Once a bootloader record has matched, pen records no
    // longer do: the pen may still be listed under its application name after its restart.
    bool found = false;
    QByteArray addressText;
    {
        QMutexLocker lock(&deviceListMutex);
        for (const DiscoveredDevice &device : qAsConst(deviceList)) {
            if (device.name == discovery::penApplicationName && device.paired && !bootloaderMode) {
                found = true;
                addressText = device.address.toUtf8();
            } else if (device.name == discovery::penBootloaderName && !device.signalStrength.isEmpty()) {
                found = true;
                addressText = device.address.toUtf8();
                bootloaderMode = true;
            }
        }
    }
    // An unparseable text in the last match means no find for this tick.
    const quint64 address = found ? parseBluetoothAddress(addressText.constData()) : 0;

    if (address == 0) {
        if (retryCount > 0) {
            --retryCount;
            QTimer::singleShot(discoveryTickMs, this, SLOT(on_process_device_discovery()));
        } else {
            ui.messageLabel->setText(QStringLiteral("Device not found."));
            ui.upgradeButton->setEnabled(true);
        }
        return;
    }

    if (bootloaderMode) {
        startTransfer(address);
        return;
    }

    // Both calls block this thread while they talk to the pen; the platform layer bounds them.
    if (queryFirmwareVersion(address) && firmwareVersion < currentFirmwareVersion) {
        bootloaderMode = switchToBootloader(address);
        if (bootloaderMode) {
            // The bootloader must show up within the ticks that are left.
            QTimer::singleShot(discoveryTickMs, this, SLOT(on_process_device_discovery()));
        } else {
            ui.messageLabel->setText(QStringLiteral("Connect to device failed."));
            ui.upgradeButton->setEnabled(true);
        }
        return;
    }

    // The query failed or the pen is current. A version stored by an earlier run still counts;
    // one below the threshold then ends the run without a word.
    if (firmwareVersion == 0)
        ui.messageLabel->setText(QStringLiteral("Connect to device failed."));
    else if (firmwareVersion >= currentFirmwareVersion)
        ui.messageLabel->setText(QStringLiteral("The firmware version is latest."));
    ui.upgradeButton->setEnabled(true);
}

void VxFirmwareUpdateGui::handleDfuError(const QString &)
{
    // The worker's text is for its log; the user is told the outcome and may try again.
    ui.messageLabel->setText(QStringLiteral("Firmware update failed."));
    ui.upgradeButton->setEnabled(true);
}

bool VxFirmwareUpdateGui::isWorkflowRunning() const
{
    return !ui.upgradeButton->isHidden() && !ui.upgradeButton->isEnabled();
}

void VxFirmwareUpdateGui::startTransfer(quint64 address)
{
    ui.messageLabel->setText(QStringLiteral("Upload firmware to device..."));
    ui.progressBar->setValue(0);

    // The worker is reached through these connections only; the thread's end deletes it.
    auto *worker = new DfuDevice(address);
    worker->moveToThread(&dfuThread);
    connect(&dfuThread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &DfuDevice::uploadProgress, this, &VxFirmwareUpdateGui::on_dfu_uploadProgress);
    connect(&dfuThread, &QThread::started, worker, &DfuDevice::startDFU);
    connect(worker, &DfuDevice::handleDfuError, this, &VxFirmwareUpdateGui::handleDfuError);
    connect(worker, &DfuDevice::dfuUploadCompleted, this, &VxFirmwareUpdateGui::on_dfu_uploadComplete);

    // The thread runs from the first transfer until the window goes, so a transfer after a
    // failed one would never see started(): its worker is started through the thread's queue.
    if (dfuThread.isRunning())
        QMetaObject::invokeMethod(worker, &DfuDevice::startDFU, Qt::QueuedConnection);
    else
        dfuThread.start();
}

void VxFirmwareUpdateGui::startDeviceWatcher()
{
    deviceWatcher = discovery::createEndpointWatcher();

    deviceAddedHandler = [this](platform::DeviceWatcher &, const platform::DeviceInformation &endpoint) {
        watcherAvailability.noteReport();
        addDevice(endpoint);
    };
    deviceAddedToken = deviceWatcher->addAdded(deviceAddedHandler);
    deviceUpdatedHandler = [this](platform::DeviceWatcher &, const platform::DeviceInformationUpdate &update) {
        watcherAvailability.noteReport();
        updateDevice(update);
    };
    deviceUpdatedToken = deviceWatcher->addUpdated(deviceUpdatedHandler);
    deviceRemovedHandler = [this](platform::DeviceWatcher &, const platform::DeviceInformationUpdate &update) {
        watcherAvailability.noteReport();
        removeDevice(update);
    };
    deviceRemovedToken = deviceWatcher->addRemoved(deviceRemovedHandler);
    // The end of the first enumeration changes nothing: reports keep coming.
    enumerationCompletedHandler = [this](platform::DeviceWatcher &) { watcherAvailability.noteReport(); };
    enumerationCompletedToken = deviceWatcher->addEnumerationCompleted(enumerationCompletedHandler);
    // A watcher that stops later is not restarted. One that never got going is told to the
    // user, from the GUI thread; the queued call dies with the window if it comes too late.
    watcherStoppedHandler = [this](platform::DeviceWatcher &watcher) {
        if (watcherAvailability.takeNoticeOfEarlyAbort(watcher))
            QMetaObject::invokeMethod(this, [this] { showBluetoothUnavailable(); }, Qt::QueuedConnection);
    };
    watcherStoppedToken = deviceWatcher->addStopped(watcherStoppedHandler);

    if (!deviceWatcher->start() && watcherAvailability.takeNoticeOfRefusedStart())
        showBluetoothUnavailable();
}

void VxFirmwareUpdateGui::stopDeviceWatcher()
{
    if (!deviceWatcher)
        return;
    // Each removal waits for a handler still running, so none outlives the table or its lock.
    deviceWatcher->removeAdded(deviceAddedToken);
    deviceWatcher->removeUpdated(deviceUpdatedToken);
    deviceWatcher->removeRemoved(deviceRemovedToken);
    deviceWatcher->removeEnumerationCompleted(enumerationCompletedToken);
    deviceWatcher->removeStopped(watcherStoppedToken);
    const platform::DeviceWatcherStatus status = deviceWatcher->status();
    if (status == platform::DeviceWatcherStatus::Started
        || status == platform::DeviceWatcherStatus::EnumerationCompleted)
        deviceWatcher->stop();
    deviceWatcher.reset();
}

void VxFirmwareUpdateGui::addDevice(const platform::DeviceInformation &endpoint)
{
    QMutexLocker lock(&deviceListMutex);
    discovery::addDevice(deviceList, endpoint);
}

void VxFirmwareUpdateGui::updateDevice(const platform::DeviceInformationUpdate &update)
{
    QMutexLocker lock(&deviceListMutex);
    discovery::updateDevice(deviceList, update);
}

void VxFirmwareUpdateGui::removeDevice(const platform::DeviceInformationUpdate &update)
{
    QMutexLocker lock(&deviceListMutex);
    discovery::removeDevice(deviceList, update);
}

void VxFirmwareUpdateGui::showBluetoothUnavailable()
{
    // The table stays empty; everything else in the window keeps working.
    ui.messageLabel->setText(QStringLiteral("Bluetooth is not available."));
}

bool VxFirmwareUpdateGui::queryFirmwareVersion(quint64 address)
{
    return pen::walkCharacteristics(address, pen::deviceInformationService, pen::pnpIdCharacteristic,
                                    [this](platform::GattCharacteristic &pnpId) { return readPnpVersion(pnpId); });
}

bool VxFirmwareUpdateGui::readPnpVersion(platform::GattCharacteristic &characteristic)
{
    return pen::readPnpVersion(characteristic, firmwareVersion);
}

bool VxFirmwareUpdateGui::switchToBootloader(quint64 address)
{
    return pen::walkCharacteristics(
        address, pen::penControlService, pen::bootloaderCommandCharacteristic,
        [this](platform::GattCharacteristic &command) { return writeBootloaderCommand(command); });
}

bool VxFirmwareUpdateGui::writeBootloaderCommand(platform::GattCharacteristic &characteristic)
{
    return pen::writeBootloaderCommand(characteristic);
}
