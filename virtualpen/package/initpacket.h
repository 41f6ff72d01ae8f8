#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

#include <optional>

namespace vxdfu {

// The content of a Secure DFU init packet for an update, as plain values. encode() gives the
// protobuf bytes a bootloader decodes; decode() reads them back and refuses anything it cannot
// trust structurally. Byte-order conversions of the wire (reversed digest) happen here, so
// callers always see the digest in natural order.
class InitPacket
{
public:
    enum class FirmwareType : quint8 {
        Application = 0,
        SoftDevice = 1,
        Bootloader = 2,
        SoftDeviceBootloader = 3,
        ExternalApplication = 4,
    };
    enum class HashType : quint8 { NoHash = 0, Crc = 1, Sha128 = 2, Sha256 = 3, Sha512 = 4 };
    enum class SignatureType : quint8 { EcdsaP256Sha256 = 0, Ed25519 = 1 };

    static constexpr int Sha256Size = 32;
    static constexpr int SignatureSize = 64;

    // Every field of the init command is optional on the wire; a bootloader refuses a command
    // that lacks one it needs, so tests must be able to leave each out.
    struct Presence
    {
        bool firmwareVersion = true;
        bool hardwareVersion = true;
        bool firmwareType = true;
        bool appSize = true;
        bool hash = true;
        bool operator==(const Presence &other) const;
    };

    quint32 firmwareVersion = 0;
    quint32 hardwareVersion = 0;
    QVector<quint32> softDeviceRequired;
    FirmwareType firmwareType = FirmwareType::Application;
    quint32 appSize = 0;
    HashType hashType = HashType::Sha256;
    QByteArray sha256; // the image digest, first digest byte first
    bool isDebug = false;
    Presence present;
    SignatureType signatureType = SignatureType::EcdsaP256Sha256;
    QByteArray signature; // empty: the packet carries an unsigned command

    bool isSigned() const { return !signature.isEmpty(); }

    // The serialized `Command` message: the bytes a signature covers.
    QByteArray commandBytes() const;

    // The whole packet: a signed command when a signature is set, a bare command otherwise.
    QByteArray encode() const;

    // Refuses (nullopt) input that does not parse, is truncated, carries neither or both of
    // the bare and the signed command, or is not an INIT command with an init part; and what a
    // bootloader's fixed-size decoder cannot hold: a digest over 32 or a signature over 64
    // bytes. Missing init fields are not refused here: they show in `present`.
    static std::optional<InitPacket> decode(const QByteArray &packet);

    // The exact bytes of the signed command's `command` field as they stand in `packet`, so a
    // signature can be checked over what was received rather than over a re-encoding.
    static std::optional<QByteArray> signedCommandBytes(const QByteArray &packet);

    bool operator==(const InitPacket &other) const;
    bool operator!=(const InitPacket &other) const { return !(*this == other); }
};

} // namespace vxdfu
