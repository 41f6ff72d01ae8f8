/*
 * Gives tests direct access to a window's update-workflow state and pen operations, bypassing the
 * user interface. The probe holds only a reference, so the window must outlive it. The device
 * table is read and replaced under the window's deviceListMutex, while the flags, retry count and
 * firmware version are read and set without any lock. membersInDeclarationOrder pairs each data
 * member's name with its address so a test can check the class layout.
 */
#pragma once

#include "app/vxfirmwareupdategui.h"

#include <QMutexLocker>
#include <QPair>
#include <QString>
#include <QVector>

// What the update workflow reads and keeps in the window (the device table, its flags, the
// firmware version) and the pen operations it calls, reached from tests.
class VxFirmwareUpdateGuiProbe
{
public:
    explicit VxFirmwareUpdateGuiProbe(VxFirmwareUpdateGui &target) : window(target) {}

    QVector<DiscoveredDevice> deviceList() const
    {
        QMutexLocker lock(&window.deviceListMutex);
        // Returns a copy made while the lock is held, so the window's later changes to its table
        // do not show in it.
        return window.deviceList;
    }
    // Tests of the discovery tick lay out the table themselves.
    void setDeviceList(const QVector<DiscoveredDevice> &table)
    {
        QMutexLocker lock(&window.deviceListMutex);
        // Replaces the whole table at once, under the same mutex the window's own table access
        // uses.
        window.deviceList = table;
    }
    // These members are read and written with no lock; only the device table is guarded here.
    quint16 firmwareVersion() const { return window.firmwareVersion; }
    void setFirmwareVersion(quint16 version) { window.firmwareVersion = version; }
    bool bootloaderMode() const { return window.bootloaderMode; }
    void setBootloaderMode(bool mode) { window.bootloaderMode = mode; }
    qint32 retryCount() const { return window.retryCount; }
    void setRetryCount(qint32 count) { window.retryCount = count; }
    // Calls straight into the window's own operations with a numeric address and returns their
    // result unchanged.
    bool queryFirmwareVersion(quint64 address) { return window.queryFirmwareVersion(address); }
    bool switchToBootloader(quint64 address) { return window.switchToBootloader(address); }

    // The data members by name with their addresses, in the order the class must declare them.
    QVector<QPair<QString, quintptr>> membersInDeclarationOrder() const
    {
        // Members with the same access level lie at rising addresses in declaration order, so
        // addresses that do not rise along this list show a member declared out of place.
        return {
            member("ui", &window.ui),
            member("deviceWatcher", &window.deviceWatcher),
            member("deviceAddedHandler", &window.deviceAddedHandler),
            member("deviceUpdatedHandler", &window.deviceUpdatedHandler),
            member("deviceRemovedHandler", &window.deviceRemovedHandler),
            member("enumerationCompletedHandler", &window.enumerationCompletedHandler),
            member("watcherStoppedHandler", &window.watcherStoppedHandler),
            member("deviceAddedToken", &window.deviceAddedToken),
            member("deviceUpdatedToken", &window.deviceUpdatedToken),
            member("deviceRemovedToken", &window.deviceRemovedToken),
            member("enumerationCompletedToken", &window.enumerationCompletedToken),
            member("watcherStoppedToken", &window.watcherStoppedToken),
            member("watcherAvailability", &window.watcherAvailability),
            member("deviceListMutex", &window.deviceListMutex),
            member("dfuThread", &window.dfuThread),
            member("deviceList", &window.deviceList),
            member("bootloaderMode", &window.bootloaderMode),
            member("retryCount", &window.retryCount),
            member("firmwareVersion", &window.firmwareVersion),
        };
    }

private:
    template<typename T>
    static QPair<QString, quintptr> member(const char *name, const T *address)
    {
        // The address becomes an integer so members of different types fit one list and compare
        // directly.
        return {QString::fromLatin1(name), reinterpret_cast<quintptr>(address)};
    }

    VxFirmwareUpdateGui &window;
};
