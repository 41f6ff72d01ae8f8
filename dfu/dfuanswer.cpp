#include "dfu/dfuanswer.h"

#include <QtEndian>

namespace dfu {

namespace {

constexpr int headerLength = 3; // response code, echoed opcode, result
constexpr int resultAt = 2;
constexpr int extendedErrorAt = 3;

QString hexByte(quint8 value)
{
    return QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}

// Checks everything but the payload's content; `payloadLength` is what the step reads.
AnswerFault checkAnswer(const QByteArray &answer, Opcode opcode, int payloadLength)
{
    AnswerFault fault;
    if (!isAnswerTo(answer, opcode)) {
        fault.kind = AnswerFault::Kind::NotAnAnswer;
        return fault;
    }
    if (answer.size() < headerLength) {
        fault.kind = AnswerFault::Kind::TooShort;
        fault.length = answer.size();
        fault.needed = headerLength;
        return fault;
    }
    const quint8 result = static_cast<quint8>(answer.at(resultAt));
    if (result != byteOf(ResultCode::Success)) {
        fault.kind = AnswerFault::Kind::Refused;
        fault.result = result;
        if (result == byteOf(ResultCode::ExtendedError) && answer.size() > extendedErrorAt)
            fault.extendedError = static_cast<quint8>(answer.at(extendedErrorAt));
        return fault;
    }
    if (answer.size() < headerLength + payloadLength) {
        fault.kind = AnswerFault::Kind::TooShort;
        fault.length = answer.size();
        fault.needed = headerLength + payloadLength;
    }
    return fault;
}

quint32 uint32At(const QByteArray &answer, int payloadOffset)
{
    return qFromLittleEndian<quint32>(answer.constData() + headerLength + payloadOffset);
}

} // namespace

QString AnswerFault::toString() const
{
    switch (kind) {
    case Kind::None:
        return QStringLiteral("valid");
    case Kind::NotAnAnswer:
        return QStringLiteral("not an answer");
    case Kind::TooShort:
        return QStringLiteral("%1 bytes, %2 needed").arg(length).arg(needed);
    case Kind::Refused:
        return extendedError ? QStringLiteral("result %1, extended error %2").arg(hexByte(result), hexByte(*extendedError))
                             : QStringLiteral("result %1").arg(hexByte(result));
    }
    return QString();
}

bool isAnswerTo(const QByteArray &notification, Opcode opcode)
{
    return notification.size() >= 2 && static_cast<quint8>(notification.at(0)) == byteOf(Opcode::Response)
           && static_cast<quint8>(notification.at(1)) == byteOf(opcode);
}

ParsedAnswer<Acknowledgement> readAcknowledgement(const QByteArray &answer, Opcode opcode)
{
    return {checkAnswer(answer, opcode, 0), {}};
}

ParsedAnswer<SelectAnswer> readSelectAnswer(const QByteArray &answer)
{
    ParsedAnswer<SelectAnswer> parsed{checkAnswer(answer, Opcode::SelectObject, 8), {}};
    if (parsed.isValid())
        parsed.fields = {uint32At(answer, 0), uint32At(answer, 4)};
    return parsed;
}

ParsedAnswer<ChecksumAnswer> readChecksumAnswer(const QByteArray &answer)
{
    ParsedAnswer<ChecksumAnswer> parsed{checkAnswer(answer, Opcode::CalculateChecksum, 8), {}};
    if (parsed.isValid())
        parsed.fields = {uint32At(answer, 0), uint32At(answer, 4)};
    return parsed;
}

} // namespace dfu
