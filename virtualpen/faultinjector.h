#pragma once

#include "faultconsumption.h"
#include "faultplan.h"

#include <QByteArray>

#include <optional>

namespace virtualpen {

// Applies a fault plan to what passes between the radio and the bootloader. The plan stays as
// it was set; one-shot faults record their use in the consumption.
class FaultInjector
{
public:
    // The answer a request gets without reaching the bootloader, when the plan forces one.
    static std::optional<QByteArray> forcedAnswer(const FaultPlan &faults, const QByteArray &request);
    static QByteArray shapeAnswer(const FaultPlan &faults, FaultConsumption &used, quint8 opcode,
                                  QByteArray answer);
    static bool packetLost(const FaultPlan &faults, qint64 packetIndex);
    static QByteArray packetOnArrival(const FaultPlan &faults, qint64 packetIndex, QByteArray packet);
    static bool notificationLost(const FaultPlan &faults, FaultConsumption &used);
    static bool disconnectsNow(const FaultPlan &faults, FaultConsumption &used, qint64 packetBytes);
};

} // namespace virtualpen
