#include "resources/desktop/desktopidentity.h"

#include <QGuiApplication>
#include <QIcon>
#include <QSize>
#include <QString>

// Q_INIT_RESOURCE cannot be used inside a namespace; the icon lives in a static library, so
// its resources must be registered by hand.
static void initDesktopIconResource()
{
    Q_INIT_RESOURCE(vxdesktopicon);
}

namespace desktop {

QString applicationId()
{
    return QStringLiteral(VX_APP_ID);
}

QIcon applicationIcon()
{
    initDesktopIconResource();
    QIcon icon;
    for (const int size : {VX_ICON_SIZES})
        icon.addFile(QStringLiteral(":/VxFirmwareUpdateGui/icon/%1.png").arg(size), QSize(size, size));
    return icon;
}

void applyApplicationIdentity()
{
    QGuiApplication::setDesktopFileName(applicationId());
    QGuiApplication::setWindowIcon(applicationIcon());
}

} // namespace desktop
