#pragma once

#include "virtualpen/dbus/virtualbluetoothd.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace virtualpen {

// The options of vx-virtual-pen: the bus, the pen's start version, its link model and faults.
struct CommandLine
{
    QString busAddress; // empty: the session bus
    QString timingRecordFile; // empty: no timing record
    VirtualBluetoothd::Settings settings;

    // Null with a message when an option is wrong; shows the help and exits for --help.
    static std::optional<CommandLine> parse(const QStringList &arguments, QString *error);
    // The link model ./run uses: a whole update takes tens of seconds, as over the air.
    static LinkModel radioLink();
};

} // namespace virtualpen
