#include "discovery/bluetoothaddress.h"

#include <QByteArray>

#include <cstdio>
#include <cstring>

quint64 parseBluetoothAddress(const char *text)
{
    if (!text)
        return 0;

    // The working copy is bounded: anything longer than 99 bytes is not an address.
    char buffer[100];
    const uint length = qstrnlen(text, sizeof buffer);
    if (length >= sizeof buffer)
        return 0;
    std::memcpy(buffer, text, length + 1);
    // Texts read from a line keep their line end; it is not part of the address.
    buffer[std::strcspn(buffer, "\r\n")] = '\0';

    unsigned char bytes[6] = {};
    int stored = 0;
    switch (std::strlen(buffer)) {
    case 17:
        stored = std::sscanf(buffer, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &bytes[0], &bytes[1], &bytes[2],
                             &bytes[3], &bytes[4], &bytes[5]);
        break;
    case 12:
        stored = std::sscanf(buffer, "%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &bytes[0], &bytes[1], &bytes[2],
                             &bytes[3], &bytes[4], &bytes[5]);
        break;
    default:
        return 0;
    }
    if (stored != 6)
        return 0;

    quint64 address = 0;
    for (const unsigned char byte : bytes)
        address = (address << 8) | byte;
    return address;
}
