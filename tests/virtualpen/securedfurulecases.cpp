#include "securedfurulecases.h"

#include "bootloader/bootloadersettings.h"
#include "dfurequests.h"
#include "initpacket.h"
#include "testpackage.h"

using namespace dfurequests;
using Step = SecureDfuStep;
using vxdfu::InitPacket;

namespace {

Step request(const QByteArray &bytes, const QByteArray &expected)
{
    return {Step::Kind::Request, bytes, expected};
}

Step packets(const QByteArray &bytes, const QByteArray &receipt = {})
{
    return {Step::Kind::Packets, bytes, receipt};
}

// Sends an init packet whole and executes it, expecting the given answer to the Execute.
QVector<Step> executeInitPacket(const QByteArray &initPacket, const QByteArray &answer)
{
    return {request(create(commandObject, quint32(initPacket.size())), success(0x01)),
            packets(initPacket), request(execute(), answer)};
}

// An init packet refused after it was received leaves no command object behind.
QVector<Step> refusedInitPacket(const QByteArray &initPacket, const QByteArray &answer)
{
    return executeInitPacket(initPacket, answer) << request(select(commandObject), selectAnswer(512, 0, 0));
}

QByteArray extended(quint8 error) { return bytes({0x60, 0x04, 0x0B, error}); }

} // namespace

QVector<SecureDfuRuleCase> secureDfuRuleCases()
{
    QVector<SecureDfuRuleCase> cases;
    const auto add = [&cases](const QString &name, const QVector<Step> &steps) { cases.append({name, steps}); };

    add(QStringLiteral("reduced protocol: protocol version"), {request(bytes({0x00}), bytes({0x60, 0x00, 0x02}))});
    add(QStringLiteral("reduced protocol: get MTU"), {request(bytes({0x07}), bytes({0x60, 0x07, 0x02}))});
    add(QStringLiteral("reduced protocol: ping"), {request(bytes({0x09, 0x01}), bytes({0x60, 0x09, 0x02}))});
    add(QStringLiteral("reduced protocol: hardware version"), {request(bytes({0x0A}), bytes({0x60, 0x0A, 0x02}))});
    add(QStringLiteral("reduced protocol: firmware version"), {request(bytes({0x0B, 0x01}), bytes({0x60, 0x0B, 0x02}))});

    add(QStringLiteral("command object: select answers 512"), {request(select(commandObject), selectAnswer(512, 0, 0))});
    add(QStringLiteral("command object: create 512"), {request(create(commandObject, 512), success(0x01))});
    add(QStringLiteral("command object: create 513"), {request(create(commandObject, 513), bytes({0x60, 0x01, 0x04}))});

    const QByteArray shipped = TestPackage::shippedInitPacket();
    QByteArray badSignature = shipped;
    badSignature[badSignature.size() - 3] = char(badSignature.at(badSignature.size() - 3) ^ 0x20);
    add(QStringLiteral("signature that does not verify"), refusedInitPacket(badSignature, bytes({0x60, 0x04, 0x05})));
    add(QStringLiteral("63-byte signature"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.signature = QByteArray(63, '\x11'); }),
                          bytes({0x60, 0x04, 0x0A})));

    add(QStringLiteral("firmware version below the application's"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.firmwareVersion = 79; }), extended(0x05)));
    add(QStringLiteral("same firmware version"),
        executeInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.firmwareVersion = 80; }), success(0x04)));
    add(QStringLiteral("debug packet with a lower version"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) {
                              p.firmwareVersion = 1;
                              p.isDebug = true;
                          }),
                          extended(0x05)));
    add(QStringLiteral("other hardware version"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.hardwareVersion = 51; }), extended(0x06)));
    add(QStringLiteral("SoftDevice not among the required"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.softDeviceRequired = {0xAF, 0xB7}; }),
                          extended(0x07)));
    add(QStringLiteral("no hardware version"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.present.hardwareVersion = false; }),
                          extended(0x04)));
    add(QStringLiteral("no firmware version"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.present.firmwareVersion = false; }),
                          extended(0x04)));
    add(QStringLiteral("no firmware type"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.present.firmwareType = false; }),
                          extended(0x04)));
    add(QStringLiteral("no app size"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.present.appSize = false; }),
                          extended(0x04)));
    add(QStringLiteral("no hash"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) { p.present.hash = false; }), extended(0x09)));

    add(QStringLiteral("image larger than the bank"),
        refusedInitPacket(TestPackage::signedInitPacketWith([](InitPacket &p) {
                              p.appSize = virtualpen::BootloaderSettings::dualBankSize + 1;
                          }),
                          bytes({0x60, 0x04, 0x04})));

    // Packets the bootloader refuses still count towards the receipt interval, and the receipt
    // that falls due carries the refusal.
    add(QStringLiteral("receipt after a packet beyond the command object"),
        {request(setPrn(2), success(0x02)), request(create(commandObject, 30), success(0x01)),
         packets(shipped.left(20)), packets(shipped.mid(20, 20), bytes({0x60, 0x03, 0x03})),
         request(checksum(), checksumAnswer(20, crcOf(shipped.left(20))))});
    add(QStringLiteral("receipt after data before an init packet"),
        {request(setPrn(1), success(0x02)), request(select(dataObject), selectAnswer(4096, 0, 0)),
         packets(shipped.left(20), bytes({0x60, 0x03, 0x08}))});
    add(QStringLiteral("receipt after a packet beyond the data object"),
        executeInitPacket(shipped, success(0x04))
            << request(setPrn(1), success(0x02)) << request(create(dataObject, 4096), success(0x01))
            << request(setPrn(0), success(0x02)) << packets(TestPackage::shippedImage().left(4096))
            << request(setPrn(1), success(0x02)) << packets(QByteArray(20, '\x55'), bytes({0x60, 0x03, 0x03})));
    return cases;
}
