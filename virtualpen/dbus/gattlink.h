#pragma once

#include <QString>

namespace virtualpen {

class AttBearer;
class PenActivityLog;

// What a device's GATT objects need to know of its link.
class GattLink
{
public:
    virtual ~GattLink();
    virtual bool isLinked() const = 0;
    virtual bool isDisconnecting() const = 0;
    virtual quint64 linkNumber() const = 0; // changes with every new link and every drop
    virtual quint16 mtu() const = 0;
    virtual AttBearer &bearer() = 0;
    virtual PenActivityLog &activityLog() = 0;
    virtual QString deviceName() const = 0;
};

} // namespace virtualpen
