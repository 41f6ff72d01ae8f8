#include "initpacket.h"

#include "dfuinitpacket.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <string>

namespace vxdfu {

namespace {

using google::protobuf::internal::WireFormatLite;

// Field numbers of Packet.signed_command and of SignedCommand.command.
constexpr int PacketSignedCommandField = 2;
constexpr int SignedCommandCommandField = 1;

QByteArray reversed(const std::string &bytes)
{
    QByteArray out(bytes.data(), static_cast<int>(bytes.size()));
    std::reverse(out.begin(), out.end());
    return out;
}

std::string reversedString(const QByteArray &bytes)
{
    std::string out(bytes.constData(), static_cast<size_t>(bytes.size()));
    std::reverse(out.begin(), out.end());
    return out;
}

// The payload of the one length-delimited field `fieldNumber` of a message. A field that
// occurs twice is refused: protobuf would merge the occurrences, and then the bytes a
// signature covers would no longer be the bytes that were decoded.
std::optional<QByteArray> lengthDelimitedField(const QByteArray &message, int fieldNumber)
{
    const auto *data = reinterpret_cast<const quint8 *>(message.constData());
    google::protobuf::io::CodedInputStream in(data, message.size());
    std::optional<QByteArray> found;
    while (in.CurrentPosition() < message.size()) {
        // 0 is no valid tag; ReadTag() also answers it for a cut-off or malformed tag.
        const quint32 tag = in.ReadTag();
        if (tag == 0)
            return std::nullopt;
        if (WireFormatLite::GetTagFieldNumber(tag) == fieldNumber) {
            if (found
                || WireFormatLite::GetTagWireType(tag)
                       != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                return std::nullopt;
            }
            quint32 length = 0;
            std::string payload;
            if (!in.ReadVarint32(&length) || !in.ReadString(&payload, static_cast<int>(length)))
                return std::nullopt;
            found = QByteArray(payload.data(), static_cast<int>(payload.size()));
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            return std::nullopt;
        }
    }
    return found;
}

wire::Command toWireCommand(const InitPacket &packet)
{
    wire::Command command;
    command.set_op_code(wire::INIT);
    wire::InitCommand *init = command.mutable_init();
    if (packet.present.firmwareVersion)
        init->set_fw_version(packet.firmwareVersion);
    if (packet.present.hardwareVersion)
        init->set_hw_version(packet.hardwareVersion);
    for (quint32 softDevice : packet.softDeviceRequired)
        init->add_sd_req(softDevice);
    if (packet.present.firmwareType)
        init->set_type(static_cast<wire::FwType>(packet.firmwareType));
    if (packet.present.appSize)
        init->set_app_size(packet.appSize);
    if (packet.present.hash) {
        wire::Hash *hash = init->mutable_hash();
        hash->set_hash_type(static_cast<wire::HashType>(packet.hashType));
        hash->set_hash(reversedString(packet.sha256));
    }
    init->set_is_debug(packet.isDebug);
    return command;
}

QByteArray toByteArray(const std::string &bytes)
{
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

} // namespace

QByteArray InitPacket::commandBytes() const
{
    return toByteArray(toWireCommand(*this).SerializePartialAsString());
}

QByteArray InitPacket::encode() const
{
    wire::Packet packet;
    if (isSigned()) {
        wire::SignedCommand *signedCommand = packet.mutable_signed_command();
        *signedCommand->mutable_command() = toWireCommand(*this);
        signedCommand->set_signature_type(static_cast<wire::SignatureType>(signatureType));
        signedCommand->set_signature(signature.constData(), static_cast<size_t>(signature.size()));
    } else {
        *packet.mutable_command() = toWireCommand(*this);
    }
    return toByteArray(packet.SerializePartialAsString());
}

std::optional<InitPacket> InitPacket::decode(const QByteArray &packet)
{
    wire::Packet message;
    // Partial parse plus IsInitialized(): the same refusal of missing required fields,
    // without protobuf logging every bad packet on stderr.
    if (!message.ParsePartialFromArray(packet.constData(), packet.size())
        || !message.IsInitialized()) {
        return std::nullopt;
    }
    if (message.has_command() == message.has_signed_command())
        return std::nullopt;

    InitPacket result;
    if (message.has_signed_command()) {
        // Also refuses repeated occurrences, whose merged content no signature covers.
        if (!signedCommandBytes(packet))
            return std::nullopt;
        // An empty signature still decodes; the signature check refuses it by its length.
        const wire::SignedCommand &signedCommand = message.signed_command();
        result.signatureType = static_cast<SignatureType>(signedCommand.signature_type());
        result.signature = toByteArray(signedCommand.signature());
    }

    const wire::Command &command =
        message.has_signed_command() ? message.signed_command().command() : message.command();
    if (!command.has_op_code() || command.op_code() != wire::INIT || !command.has_init())
        return std::nullopt;
    const wire::InitCommand &init = command.init();
    // The bootloader's decoder has room for a 32-byte digest and a 64-byte signature only.
    if (init.has_hash() && init.hash().hash().size() > static_cast<size_t>(Sha256Size))
        return std::nullopt;
    if (result.signature.size() > SignatureSize)
        return std::nullopt;

    result.present.firmwareVersion = init.has_fw_version();
    result.present.hardwareVersion = init.has_hw_version();
    result.present.firmwareType = init.has_type();
    result.present.appSize = init.has_app_size();
    result.present.hash = init.has_hash();
    result.firmwareVersion = init.fw_version();
    result.hardwareVersion = init.hw_version();
    result.softDeviceRequired.reserve(init.sd_req_size());
    for (quint32 softDevice : init.sd_req())
        result.softDeviceRequired.append(softDevice);
    result.firmwareType = static_cast<FirmwareType>(init.type());
    result.appSize = init.app_size();
    if (init.has_hash()) {
        result.hashType = static_cast<HashType>(init.hash().hash_type());
        result.sha256 = reversed(init.hash().hash());
    } else {
        result.hashType = HashType::NoHash;
    }
    result.isDebug = init.is_debug();
    return result;
}

std::optional<QByteArray> InitPacket::signedCommandBytes(const QByteArray &packet)
{
    const std::optional<QByteArray> signedCommand =
        lengthDelimitedField(packet, PacketSignedCommandField);
    if (!signedCommand)
        return std::nullopt;
    return lengthDelimitedField(*signedCommand, SignedCommandCommandField);
}

bool InitPacket::operator==(const InitPacket &other) const
{
    return firmwareVersion == other.firmwareVersion && hardwareVersion == other.hardwareVersion
           && softDeviceRequired == other.softDeviceRequired
           && firmwareType == other.firmwareType && appSize == other.appSize
           && hashType == other.hashType && sha256 == other.sha256 && isDebug == other.isDebug
           && signatureType == other.signatureType && signature == other.signature
           && present == other.present;
}

bool InitPacket::Presence::operator==(const Presence &other) const
{
    return firmwareVersion == other.firmwareVersion && hardwareVersion == other.hardwareVersion
           && firmwareType == other.firmwareType && appSize == other.appSize && hash == other.hash;
}

} // namespace vxdfu
