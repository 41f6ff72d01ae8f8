// The address parsers: the discovery's (any text, sscanf's leniencies) and the BlueZ
// backend's strict one, which must agree whenever the strict one accepts.
#include "discovery/bluetoothaddress.h"
#include "platform/bluez/bluezvalues.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), int(size)); // NUL-terminated copy
    const quint64 lenient = parseBluetoothAddress(text.constData());
    if (lenient > Q_UINT64_C(0xFFFFFFFFFFFF))
        std::abort();
    const std::optional<quint64> strict = platform::bluez::addressFromText(QString::fromUtf8(text));
    if (strict && (*strict > Q_UINT64_C(0xFFFFFFFFFFFF) || (text.size() == 17 && *strict != lenient)))
        std::abort();
    return 0;
}
