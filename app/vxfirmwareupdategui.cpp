#include "app/vxfirmwareupdategui.h"

#include "app/bluetoothsettingslauncher.h"
#include "discovery/devicetable.h"
#include "discovery/endpointwatcher.h"
#include "pen/bootloadercommand.h"
#include "pen/characteristicwalk.h"
#include "pen/penidentifiers.h"
#include "pen/pnpid.h"
#include "platform/devicewatcher.h"

#include <QMessageBox>
#include <QMutexLocker>

#ifdef Q_OS_WIN
#include <QProcess>
#endif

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

void VxFirmwareUpdateGui::on_exitButton_clicked()
{
    // Update is disabled but still shown only while a workflow runs.
    const bool workflowRunning = !ui.upgradeButton->isHidden() && !ui.upgradeButton->isEnabled();
    if (workflowRunning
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
    switch (launcher.launch()) {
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
