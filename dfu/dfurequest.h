#pragma once

#include "dfu/securedfu.h"

#include <QByteArray>

namespace dfu {

// One control point request: it knows its bytes and the opcode its answer must echo.
class DfuRequest
{
public:
    static DfuRequest setReceiptNotification(quint16 interval);
    static DfuRequest select(ObjectType type);
    static DfuRequest create(ObjectType type, quint32 size);
    static DfuRequest calculateChecksum();
    static DfuRequest execute();

    Opcode opcode() const { return requestOpcode; }
    const QByteArray &bytes() const { return requestBytes; }
    // What the request does, for the log ("create data object").
    const char *name() const { return requestName; }

private:
    DfuRequest(Opcode opcode, QByteArray bytes, const char *name);

    Opcode requestOpcode;
    QByteArray requestBytes;
    const char *requestName;
};

} // namespace dfu
