#include "faultinjector.h"

#include "bootloader/securedfucodes.h"

#include <QtEndian>

namespace virtualpen {

using namespace securedfu;

std::optional<QByteArray> FaultInjector::forcedAnswer(const FaultPlan &faults, const QByteArray &request)
{
    if (request.isEmpty() || faults.forcedResultOpcode != quint8(request.at(0)))
        return std::nullopt;
    QByteArray answer;
    answer.append(char(byteOf(Opcode::Response)));
    answer.append(request.at(0));
    answer.append(char(faults.forcedResult));
    if (faults.forcedResult == byteOf(Result::ExtendedError))
        answer.append(char(faults.forcedExtendedError));
    return answer;
}

QByteArray FaultInjector::shapeAnswer(const FaultPlan &faults, FaultConsumption &used, quint8 opcode,
                                      QByteArray answer)
{
    constexpr int checksumAnswerLength = 11;
    if (opcode == byteOf(Opcode::CalculateChecksum) && faults.wrongOffsetInNextChecksum && !used.wrongOffsetGiven
        && answer.size() >= checksumAnswerLength && quint8(answer.at(2)) == byteOf(Result::Success)) {
        const quint32 offset = qFromLittleEndian<quint32>(answer.constData() + 3);
        qToLittleEndian(quint32(offset + quint32(faults.wrongOffsetDelta)), answer.data() + 3);
        used.wrongOffsetGiven = true;
    }
    if (faults.malformAnswerOpcode == opcode && answer.size() >= 2) {
        if (faults.malformKind == MalformedAnswer::WrongResponseCode)
            answer[0] = char(byteOf(Opcode::Response) ^ 0x01);
        else
            answer[1] = char(opcode ^ 0x01);
    }
    if (faults.truncateAnswerOpcode == opcode)
        answer.truncate(qMax(0, faults.truncateAnswerTo));
    return answer;
}

bool FaultInjector::packetLost(const FaultPlan &faults, qint64 packetIndex)
{
    return (faults.dropEveryNthPacket > 0 && (packetIndex + 1) % faults.dropEveryNthPacket == 0)
           || packetIndex == faults.dropPacketIndex;
}

QByteArray FaultInjector::packetOnArrival(const FaultPlan &faults, qint64 packetIndex, QByteArray packet)
{
    if (packetIndex != faults.corruptPacketIndex || packet.isEmpty())
        return packet;
    const int at = qBound(0, faults.corruptByteOffset, packet.size() - 1);
    packet[at] = char(quint8(packet.at(at)) ^ faults.corruptXorMask);
    return packet;
}

bool FaultInjector::notificationLost(const FaultPlan &faults, FaultConsumption &used)
{
    if (faults.dropAllNotifications)
        return true;
    if (used.notificationsDropped >= faults.dropNextNotifications)
        return false;
    ++used.notificationsDropped;
    return true;
}

bool FaultInjector::disconnectsNow(const FaultPlan &faults, FaultConsumption &used, qint64 packetBytes)
{
    if (!faults.disconnectAtPacketBytes || used.disconnected || packetBytes < *faults.disconnectAtPacketBytes)
        return false;
    used.disconnected = true;
    return true;
}

} // namespace virtualpen
