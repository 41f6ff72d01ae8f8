#include "securedfubootloader.h"

#include "initcommandcheck.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <zlib.h>

#include <utility>

namespace virtualpen {

using namespace securedfu;

namespace {

constexpr int createRequestLength = 6;
constexpr int selectRequestLength = 2;
constexpr int receiptRequestLength = 3;

quint32 crcOver(quint32 crc, const QByteArray &bytes)
{
    return quint32(crc32(crc, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

quint32 readUint32(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

quint16 readUint16(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

void appendUint32(QByteArray &bytes, quint32 value)
{
    char raw[4];
    qToLittleEndian(value, raw);
    bytes.append(raw, 4);
}

QByteArray offsetAndCrc(quint32 offset, quint32 crc)
{
    QByteArray payload;
    appendUint32(payload, offset);
    appendUint32(payload, crc);
    return payload;
}

} // namespace

SecureDfuBootloader::SecureDfuBootloader(std::shared_ptr<const InitPacketValidator> validator,
                                         Settings settings)
    : m_validator(std::move(validator)), m_settings(settings)
{
}

void SecureDfuBootloader::setNotificationsEnabled(bool enabled)
{
    m_notificationsEnabled = enabled;
}

SecureDfuBootloader::Response SecureDfuBootloader::controlPointWrite(const QByteArray &request)
{
    Response response;
    // The bootloader refuses control point writes at the attribute level until the client
    // has subscribed, because it would have no way to answer them.
    if (!m_notificationsEnabled) {
        response.status = WriteStatus::CccdImproperlyConfigured;
        return response;
    }
    if (request.isEmpty()) {
        response.status = WriteStatus::InvalidAttributeValueLength;
        return response;
    }
    const auto opcode = static_cast<Opcode>(quint8(request.at(0)));
    const Answer answer = handle(opcode, request);
    response.notification = encode(opcode, answer);
    response.restart = answer.restart;
    response.firmwareVersion = answer.firmwareVersion;
    response.activity = answer.activity;
    return response;
}

SecureDfuBootloader::Response SecureDfuBootloader::packetWrite(const QByteArray &packet)
{
    Response response;
    if (packet.isEmpty())
        return response;

    // Every packet is answered internally, refused or not, and every answer counts towards the
    // receipt interval; a receipt that falls due carries that packet's result.
    Result result = Result::InvalidObject;
    switch (m_currentObject) {
    case ObjectType::Command:
        result = writeCommand(packet);
        break;
    case ObjectType::Data:
        result = writeData(packet);
        break;
    case ObjectType::Invalid:
        break;
    }
    if (m_receiptInterval == 0)
        return response;
    if (--m_packetsUntilReceipt != 0)
        return response;
    m_packetsUntilReceipt = m_receiptInterval;
    if (m_notificationsEnabled)
        response.notification = receipt(result);
    return response;
}

void SecureDfuBootloader::linkLost()
{
    m_notificationsEnabled = false;
    m_command = m_storedCommand;
    resetDataProgress();
}

SecureDfuBootloader::Answer SecureDfuBootloader::failure(Result result)
{
    Answer answer;
    answer.outcome = Outcome::failed(result);
    return answer;
}

SecureDfuBootloader::Answer SecureDfuBootloader::handle(Opcode opcode, const QByteArray &request)
{
    switch (opcode) {
    case Opcode::CreateObject:
        return create(request);
    case Opcode::SetReceiptNotification:
        if (request.size() < receiptRequestLength)
            return failure(Result::InvalidParameter);
        m_receiptInterval = readUint16(request, 1);
        m_packetsUntilReceipt = m_receiptInterval;
        return {};
    case Opcode::CalculateChecksum:
        return checksum();
    case Opcode::Execute:
        return execute();
    case Opcode::SelectObject:
        return select(request);
    case Opcode::Abort: {
        // The bootloader gives up the update and resets; the running application stays.
        Answer answer;
        answer.restart = Restart::PreviousApplication;
        answer.firmwareVersion = m_settings.applicationVersion;
        return answer;
    }
    // The reduced protocol leaves out the version, MTU and ping requests; object bytes travel
    // on the packet characteristic only.
    case Opcode::ProtocolVersion:
    case Opcode::GetMtu:
    case Opcode::Ping:
    case Opcode::HardwareVersion:
    case Opcode::FirmwareVersion:
    case Opcode::WriteObject:
    case Opcode::Response:
        break;
    }
    return failure(Result::OpcodeNotSupported);
}

SecureDfuBootloader::Answer SecureDfuBootloader::select(const QByteArray &request)
{
    if (request.size() < selectRequestLength)
        return failure(Result::InvalidParameter);
    m_currentObject = static_cast<ObjectType>(quint8(request.at(1)));
    Answer answer;
    switch (m_currentObject) {
    case ObjectType::Command:
        appendUint32(answer.payload, commandObjectMaxSize);
        answer.payload.append(offsetAndCrc(quint32(m_command.initPacket.size()), m_command.crc));
        return answer;
    case ObjectType::Data:
        appendUint32(answer.payload, dataObjectMaxSize);
        answer.payload.append(offsetAndCrc(quint32(m_image.size()), m_imageCrc));
        return answer;
    case ObjectType::Invalid:
        break;
    }
    m_currentObject = ObjectType::Invalid;
    return failure(Result::InvalidObject);
}

SecureDfuBootloader::Answer SecureDfuBootloader::create(const QByteArray &request)
{
    // Every Create restarts the receipt count, whatever its outcome.
    m_packetsUntilReceipt = m_receiptInterval;
    if (request.size() < createRequestLength)
        return failure(Result::InvalidParameter);
    m_currentObject = static_cast<ObjectType>(quint8(request.at(1)));
    const quint32 size = readUint32(request, 2);
    switch (m_currentObject) {
    case ObjectType::Command:
        return createCommand(size);
    case ObjectType::Data:
        return createData(size);
    case ObjectType::Invalid:
        break;
    }
    m_currentObject = ObjectType::Invalid;
    return failure(Result::InvalidObject);
}

SecureDfuBootloader::Answer SecureDfuBootloader::createCommand(quint32 size)
{
    // Starting an update counts as activity even when the size is refused.
    Answer answer;
    if (size == 0) {
        answer.outcome = Outcome::failed(Result::InvalidParameter);
    } else if (size > commandObjectMaxSize) {
        answer.outcome = Outcome::failed(Result::InsufficientResources);
    } else {
        // A new init packet starts the whole update again.
        resetProgress();
        m_command.size = size;
    }
    answer.activity = true;
    return answer;
}

SecureDfuBootloader::Answer SecureDfuBootloader::createData(quint32 size)
{
    const quint32 appSize = m_init.appSize.value_or(0);
    const bool isLastObject = quint64(m_executedOffset) + size == appSize;
    if (!m_validInit)
        return failure(Result::OperationNotPermitted);
    if (size == 0)
        return failure(Result::InvalidParameter);
    if (size % flashPageSize != 0 && !isLastObject)
        return failure(Result::InvalidParameter); // objects are written page by page
    if (size > dataObjectMaxSize)
        return failure(Result::InsufficientResources);
    if (quint64(m_executedOffset) + size > appSize)
        return failure(Result::OperationNotPermitted);

    // A new object replaces whatever was received after the last executed one.
    m_dataObjectSize = size;
    m_image.truncate(int(m_executedOffset));
    m_imageCrc = m_executedCrc;
    return {};
}

SecureDfuBootloader::Answer SecureDfuBootloader::checksum() const
{
    Answer answer;
    switch (m_currentObject) {
    case ObjectType::Command:
        answer.payload = offsetAndCrc(quint32(m_command.initPacket.size()), m_command.crc);
        return answer;
    case ObjectType::Data:
        answer.payload = offsetAndCrc(quint32(m_image.size()), m_imageCrc);
        return answer;
    case ObjectType::Invalid:
        break;
    }
    return failure(Result::InvalidObject);
}

SecureDfuBootloader::Answer SecureDfuBootloader::execute()
{
    switch (m_currentObject) {
    case ObjectType::Command:
        return executeCommand();
    case ObjectType::Data:
        return executeData();
    case ObjectType::Invalid:
        break;
    }
    return failure(Result::InvalidObject);
}

SecureDfuBootloader::Answer SecureDfuBootloader::executeCommand()
{
    if (quint32(m_command.initPacket.size()) != m_command.size)
        return failure(Result::OperationNotPermitted);
    if (m_validInit)
        return {};

    const InitValidation validation =
        m_validator && !m_command.initPacket.isEmpty() ? m_validator->validate(m_command.initPacket)
                                                       : InitValidation{};
    // Bytes that do not decode are an invalid object and leave the progress alone; every later
    // refusal throws the received init packet away.
    if (!validation.decoded)
        return failure(Result::InvalidObject);
    Outcome outcome{static_cast<Result>(validation.result),
                    static_cast<ExtendedError>(validation.extendedError)};
    if (outcome.ok())
        outcome = InitCommandCheck::check(validation.command, m_settings);
    if (!outcome.ok()) {
        resetProgress();
        Answer answer;
        answer.outcome = outcome;
        return answer;
    }
    m_validInit = true;
    m_init = validation.command;
    m_storedCommand = m_command;
    return {};
}

SecureDfuBootloader::Answer SecureDfuBootloader::executeData()
{
    const quint32 received = quint32(m_image.size()) - m_executedOffset;
    if (received != m_dataObjectSize)
        return failure(Result::OperationNotPermitted);
    m_dataObjectSize = 0;
    m_executedOffset = quint32(m_image.size());
    m_executedCrc = m_imageCrc;
    if (m_validInit && m_executedOffset == m_init.appSize.value_or(0) && m_executedOffset > 0)
        return validateImage();
    Answer answer;
    answer.activity = true;
    return answer;
}

SecureDfuBootloader::Answer SecureDfuBootloader::validateImage() const
{
    // Whatever the outcome, the bootloader resets after the last object: into the new image
    // when it matches the init packet, otherwise back into the application it kept.
    Answer answer;
    answer.activity = true;
    const QByteArray digest = QCryptographicHash::hash(m_image, QCryptographicHash::Sha256);
    if (digest != m_init.sha256) {
        answer.outcome = Outcome::extended(ExtendedError::VerificationFailed);
        answer.restart = Restart::PreviousApplication;
        answer.firmwareVersion = m_settings.applicationVersion;
        return answer;
    }
    answer.restart = Restart::NewImage;
    answer.firmwareVersion = m_init.firmwareVersion.value_or(0);
    return answer;
}

SecureDfuBootloader::Result SecureDfuBootloader::writeCommand(const QByteArray &packet)
{
    if (quint64(m_command.initPacket.size()) + quint64(packet.size()) > m_command.size)
        return Result::InvalidParameter;
    m_command.initPacket.append(packet);
    m_command.crc = crcOver(m_command.crc, packet);
    return Result::Success;
}

SecureDfuBootloader::Result SecureDfuBootloader::writeData(const QByteArray &packet)
{
    if (!m_validInit)
        return Result::OperationNotPermitted;
    const quint64 objectOffset = quint64(m_image.size()) - m_executedOffset;
    if (objectOffset + quint64(packet.size()) > m_dataObjectSize)
        return Result::InvalidParameter;
    m_image.append(packet);
    m_imageCrc = crcOver(m_imageCrc, packet);
    return Result::Success;
}

QByteArray SecureDfuBootloader::receipt(Result result) const
{
    Answer answer = failure(result);
    if (result == Result::Success) {
        answer.payload = m_currentObject == ObjectType::Data
                             ? offsetAndCrc(quint32(m_image.size()), m_imageCrc)
                             : offsetAndCrc(quint32(m_command.initPacket.size()), m_command.crc);
    }
    return encode(Opcode::CalculateChecksum, answer);
}

void SecureDfuBootloader::resetProgress()
{
    m_validInit = false;
    m_init = {};
    m_command = {};
    resetDataProgress();
}

void SecureDfuBootloader::resetDataProgress()
{
    m_image.clear();
    m_imageCrc = 0;
    m_executedOffset = 0;
    m_executedCrc = 0;
    m_dataObjectSize = 0;
}

QByteArray SecureDfuBootloader::encode(Opcode opcode, const Answer &answer) const
{
    QByteArray bytes;
    bytes.append(char(byteOf(Opcode::Response)));
    bytes.append(char(byteOf(opcode)));
    bytes.append(char(byteOf(answer.outcome.result)));
    if (answer.outcome.result == Result::ExtendedError)
        bytes.append(char(byteOf(answer.outcome.extendedError)));
    else if (answer.outcome.ok())
        bytes.append(answer.payload);
    return bytes;
}

} // namespace virtualpen
