/*
 * Keeps only signals from paths under /org/bluez or from the root path.
 */
#include "signalrecorder.h"

void SignalRecorder::record(const QDBusMessage &message)
{
    // The root path is kept for the ObjectManager's InterfacesAdded and InterfacesRemoved signals.
    if (message.path().startsWith(QLatin1String("/org/bluez")) || message.path() == QLatin1String("/"))
        m_signals.append(message);
}
