// Feeds peer answers (failures, cancellations, raw bytes, decoded answers
// with any status, size, name, etag and content) to a quick-share request
// controller and the data device it hands out, on a hub where the ticket's
// three readers are connected. The controller ends at most once, every
// data request asks for 1 to 262144 bytes inside the range, the device
// never hands out more than its range nor holds more than a chunk and the
// refill mark, and nothing it is given is kept beyond that.
//
// Input: byte 0 and a word give the range's first byte and length, byte 1
// the etag the controller asks for (odd: the served content's); the rest is
// the script: per step one byte picks answering a call (0-5), reading from
// the device (6-7), then the answer's or the read's parameters.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/QuickSharePeers.h"

#include "Pylvan/WebShare/QuickShareDevice.h"
#include "Pylvan/WebShare/QuickShareRequestController.h"

#include <QCoreApplication>

#include <memory>

namespace {

using FuzzSupport::check;

struct QuickShareAnswersWorld {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::QuickSharePeersHub hub{FuzzSupport::fixedKey('d'), map};

    QuickShareAnswersWorld()
    {
        hub.readers = FuzzSupport::quickSharePeersReaders();
        for (const PeerKey& peer : hub.readers)
            hub.connections.insert(peer, nullptr);
    }
};

QuickShareAnswersWorld& quickShareAnswersWorld()
{
    static auto* world = new QuickShareAnswersWorld;
    return *world;
}

void quickShareAnswersSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    const QList<QByteArray> seeds{
        // Metadata ok from the author, then three data answers and reads.
        QByteArray::fromHex("00010010" "00" "00" "00" "01" "03" "02" "0000" "0000" "06" "ff" "00" "00" "01" "03"
                            "00" "07" "ff" "06" "ff"),
        // The author fails, a mismatch, then ok.
        QByteArray::fromHex("05000100" "00" "00" "01" "00" "00" "00" "08" "01" "03" "00" "00" "00" "00" "00"),
        // Raw bytes and a cancellation.
        QByteArray::fromHex("10000200" "00" "00" "01" "02" "04" "41424344" "00" "00" "01" "01"),
    };
    int index = 0;
    for (const QByteArray& seed : seeds)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("seed%1").arg(index++)), seed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(&quickShareAnswersSeeds);
    FuzzSupport::startHubWorld();
    (void)quickShareAnswersWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuickShareAnswersWorld& w = quickShareAnswersWorld();
    FuzzSupport::Script script(data, size);
    const qint64 begin = qint64(script.byte()) * 1000;
    const qint64 length = qint64(script.word()) * 8;
    const QByteArray etag = script.byte() % 2 ? FuzzSupport::quickSharePeersEtag() : QByteArray();
    {
        int ends = 0;
        int streamErrors = 0;
        PeerKey server;
        QuickShareRequestController controller(w.hub, FuzzSupport::quickSharePeersTicket(), etag);
        QObject::connect(&controller, &QuickShareRequestController::success,
                         [&](const QuickShareFileMetadataResponse& answer, const PeerKey& peer) {
                             ++ends;
                             server = peer;
                             check(answer.fileSize() >= 0, "a negative size reached the site");
                         });
        QObject::connect(&controller, &QuickShareRequestController::error,
                         [&](QuickShareStatusCode, const QString&) { ++ends; });
        QObject::connect(&controller, &QuickShareRequestController::streamError, [&] { ++streamErrors; });

        qunique_ptr<QuickShareDevice> device;
        qint64 handedOut = 0;
        for (int step = 0; step < 200 && !script.atEnd(); ++step) {
            const unsigned action = script.byte() % 8;
            if (action < 6) {
                if (!FuzzSupport::answerQuickSharePeerCall(w.hub, script))
                    continue;
            } else if (device) {
                QByteArray piece(int(script.word() % 70000) + 1, '\0');
                const qint64 got = device->read(piece.data(), piece.size());
                check(got <= piece.size(), "a read beyond its buffer");
                if (got > 0)
                    handedOut += got;
            }
            check(ends <= 1, "the controller ended twice");
            if (ends == 1 && !device && !server.isNull()) {
                device = controller.quickShareDevice(server, begin, begin + length, etag);
                device->setReadsWait(false);
            }
            if (device) {
                check(handedOut <= length, "more bytes than the range");
                check(device->size() == length - handedOut, "the size does not count down");
                check(device->bytesAvailable() <= QuickShareDevice::chunkSize + QuickShareDevice::refillMark,
                      "more buffered than a chunk and the refill mark");
            }
            for (const FuzzSupport::RecordingHub::Sent& call : w.hub.sent) {
                if (!call.promise || call.procedureId != QuickShareService::GetFileData::identifierBytes())
                    continue;
                const QuickShareFileDataRequest request = RPC::Payload<QuickShareFileDataRequest>::decode(call.payload);
                check(request.length() > 0 && request.length() <= QuickShareDevice::chunkSize,
                      "a data request of no or too many bytes");
                check(request.offset() >= begin && request.offset() + request.length() <= begin + length,
                      "a data request outside the range");
            }
        }
        check(streamErrors <= 1 || device, "a stream error without a stream");
        device.reset();
        w.hub.clearSent();
    }
    FuzzSupport::drainWorld();
    return 0;
}
