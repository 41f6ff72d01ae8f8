#pragma once

#include <QtGlobal>

// The 48-bit address in an address text ("01:23:45:67:89:ab" or "0123456789ab", first byte
// most significant), or 0 when the text is not one. The scan is sscanf's, leniencies included.
quint64 parseBluetoothAddress(const char *text);
