#pragma once

#include "dfu/securedfu.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace dfu {

// Why an answer cannot serve the step that asked for it.
struct AnswerFault
{
    enum class Kind {
        None,
        NotAnAnswer, // not a response, or a response to another request
        TooShort,    // lacks bytes the step reads
        Refused,     // the bootloader's result is not success
    };

    Kind kind = Kind::None;
    quint8 result = 0;                   // Refused: the result code
    std::optional<quint8> extendedError; // Refused with an extended error, when its byte came
    int length = 0;                      // TooShort: bytes received
    int needed = 0;                      // TooShort: bytes the step reads

    // For the log: "result 0x0b, extended error 0x05", "3 bytes, 11 needed", ...
    QString toString() const;
};

// The checksum a Select answer also carries is not read: the transfer starts every image from
// its first byte.
struct SelectAnswer
{
    quint32 maxObjectSize = 0;
    quint32 offset = 0;
};

struct ChecksumAnswer
{
    quint32 offset = 0;
    quint32 crc = 0;
};

struct Acknowledgement
{
};

// An answer read for one step: its fields are meaningful only when there is no fault.
template<typename Fields>
struct ParsedAnswer
{
    AnswerFault fault;
    Fields fields;

    bool isValid() const { return fault.kind == AnswerFault::Kind::None; }
};

// A response (0x60) echoing `opcode`: that request's answer, usable or not. Anything else
// (another request's answer, a stray notification) is not.
bool isAnswerTo(const QByteArray &notification, Opcode opcode);

// Each reader checks the response code, the echoed opcode, the result and the length the
// step needs, and never reads past the end.
ParsedAnswer<Acknowledgement> readAcknowledgement(const QByteArray &answer, Opcode opcode);
ParsedAnswer<SelectAnswer> readSelectAnswer(const QByteArray &answer);
ParsedAnswer<ChecksumAnswer> readChecksumAnswer(const QByteArray &answer);

} // namespace dfu
