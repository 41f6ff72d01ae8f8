#include "app/vxfirmwareupdategui.h"
#include "platform/platform.h"
#include "resources/desktop/desktopidentity.h"

#include <QApplication>
#include <QCoreApplication>

namespace {

// Holds the platform layer up for the life of main's scope. Declared before the
// application object, so it is torn down after the window and the application.
class PlatformScope
{
public:
    PlatformScope()
        : initialized(platform::initialize())
    {
    }
    ~PlatformScope()
    {
        if (initialized)
            platform::uninitialize();
    }
    PlatformScope(const PlatformScope &) = delete;
    PlatformScope &operator=(const PlatformScope &) = delete;

private:
    const bool initialized;
};

int runUtility(int &argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // A failed start of the platform layer is not reported: the window still opens.
    const PlatformScope platformScope;
    QApplication application(argc, argv);
    desktop::applyApplicationIdentity();
    VxFirmwareUpdateGui window;
    window.show();
    return application.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    try {
        return runUtility(argc, argv);
    } catch (...) {
        // Having a handler makes the stack unwind (window, application, platform layer)
        // before the exception carries on.
        throw;
    }
}
