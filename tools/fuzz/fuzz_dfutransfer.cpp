// The transfer's handling of control point answers: the whole update of the embedded package,
// where every notification the control point sends is the fuzzer's, any bytes, any length, at
// any step, strays included. Each request takes records until one answers it (echoes its
// opcode); the others arrive before it as stray notifications. When the input runs out the
// write itself fails, so no run ever waits out an answer timeout.
//
// VX_FUZZ_RECORD=<file> writes instead the answers of the virtual pen's bootloader to a whole
// update, as a seed input that takes the transfer to its end.
#include "answeringbackend.h"
#include "fuzzrecords.h"

#include "dfu/dfuanswer.h"
#include "dfu/dfudevice.h"
#include "platform/platform.h"

#include "bootloader/securedfubootloader.h"
#include "defaultinitpacketvalidator.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr quint64 bootloaderAddress = Q_UINT64_C(0xC0FFEE000011);

std::shared_ptr<AnsweringBackend> backend;

bool answers(const QByteArray &notification, const QByteArray &request)
{
    return !request.isEmpty() && dfu::isAnswerTo(notification, static_cast<dfu::Opcode>(request.at(0)));
}

int recordSeed(const char *path)
{
    virtualpen::SecureDfuBootloader bootloader(virtualpen::defaultInitPacketValidator(), {});
    bootloader.setNotificationsEnabled(true);
    QByteArray seed;
    backend->setHandlers({[&](const QByteArray &request) -> std::optional<QList<QByteArray>> {
                              const auto response = bootloader.controlPointWrite(request);
                              if (!response.notification)
                                  return QList<QByteArray>();
                              seed += FuzzRecords::record(*response.notification);
                              return QList<QByteArray>{*response.notification};
                          },
                          [&](const QByteArray &packet) { bootloader.packetWrite(packet); }});
    bool completed = false;
    DfuDevice transfer(bootloaderAddress);
    QObject::connect(&transfer, &DfuDevice::dfuUploadCompleted, [&] { completed = true; });
    transfer.startDFU();
    QFile file(QString::fromLocal8Bit(path));
    if (!completed || !file.open(QIODevice::WriteOnly) || file.write(seed) != seed.size()) {
        std::fprintf(stderr, "no seed recorded: the transfer %s\n", completed ? "completed" : "failed");
        return 1;
    }
    std::fprintf(stderr, "recorded %d bytes of answers to %s\n", seed.size(), path);
    return 0;
}

} // namespace

// In the global namespace and with C++ linkage, as the resource's initialiser is declared.
static void initResources()
{
    Q_INIT_RESOURCE(vxfirmwareupdategui);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    initResources();
    new QCoreApplication(*argc, *argv);
    backend = std::make_shared<AnsweringBackend>();
    platform::installBackend(backend);
    if (!platform::initialize())
        std::abort();
    if (const char *record = std::getenv("VX_FUZZ_RECORD"))
        std::exit(recordSeed(record));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzRecords records(data, size);
    backend->setHandlers({[&](const QByteArray &request) -> std::optional<QList<QByteArray>> {
                              QList<QByteArray> notifications;
                              while (const std::optional<QByteArray> notification = records.next()) {
                                  notifications.append(*notification);
                                  if (answers(*notification, request))
                                      return notifications;
                              }
                              return std::nullopt;
                          },
                          {}});
    int ends = 0;
    DfuDevice transfer(bootloaderAddress);
    QObject::connect(&transfer, &DfuDevice::dfuUploadCompleted, [&] { ++ends; });
    QObject::connect(&transfer, &DfuDevice::handleDfuError, [&] { ++ends; });
    transfer.startDFU();
    // Every transfer ends exactly once, one way or the other.
    if (ends != 1)
        std::abort();
    return 0;
}
