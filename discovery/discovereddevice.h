#pragma once

#include <QString>

// One endpoint that the device watcher reported under a name the utility looks for.
struct DiscoveredDevice
{
    QString id;             // the platform's key for later updates and removals
    QString name;           // as first reported
    QString address;        // address text as first reported; empty when none came
    QString signalStrength; // empty until an update carries one; only emptiness matters
    bool paired = false;
};

Q_DECLARE_TYPEINFO(DiscoveredDevice, Q_MOVABLE_TYPE);
