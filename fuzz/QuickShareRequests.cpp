// Feeds whole quick-share requests, as a peer sends them, to both handlers of
// the quick-share server of a device that holds one project: every answer
// carries a status the service sends, and a data answer never more bytes than
// asked for nor more than the server's cap; the data handler may also refuse
// with an exception, which the RPC layer turns into an error frame.
//
// Input: byte 0 picks the handler (even: metadata, odd: data); byte 1 patches
// the decoded request: bits 0-2 put in one of the world's tickets (0 to 4;
// 5 to 7 keep the decoded one), bits 3-4 one of the file's three etags (0
// keeps the decoded one), bit 5 folds offset and length into the file's
// neighbourhood. The rest is the request's Bix form without type
// identifier. Nothing may crash, hang or allocate what the peer asks for.
#include "fuzz/Support/QuickShareWorld.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <QCoreApplication>

#include <algorithm>

namespace {

using FuzzSupport::check;

FuzzSupport::QuickShareWorld& quickShareRequestsWorld()
{
    static auto* world = new FuzzSupport::QuickShareWorld(QStringLiteral("quickShareRequests"));
    return *world;
}

template <typename Request>
bool quickShareRequestsDecode(const QByteArray& payload, Request* request)
{
    try {
        *request = RPC::Payload<Request>::decode(payload);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

template <typename Request>
void quickShareRequestsPatch(Request& request, unsigned flags)
{
    const FuzzSupport::QuickShareWorld& w = quickShareRequestsWorld();
    const unsigned ticket = flags & 7;
    if (ticket < unsigned(w.tickets.size()))
        request.ticket(w.tickets.at(int(ticket)));
    const unsigned etag = (flags >> 3) & 3;
    if (etag > 0)
        request.etag(w.etags.at(int(etag) - 1));
}

void quickShareRequestsSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    const QList<QByteArray> seeds{
        QByteArray("\0\0", 2) + RPC::Payload<QuickShareFileMetadataRequest>::encode(
                                    QuickShareFileMetadataRequest(QByteArray("t"), QByteArray(), {})),
        QByteArray("\0\x08", 2) + RPC::Payload<QuickShareFileMetadataRequest>::encode(
                                      QuickShareFileMetadataRequest(QByteArray("t"), QByteArray(32, 'e'), {})),
        QByteArray("\1\0", 2) + RPC::Payload<QuickShareFileDataRequest>::encode(
                                    QuickShareFileDataRequest(QByteArray("t"), QByteArray(), 0, 262144, {})),
        QByteArray("\1\x30", 2) + RPC::Payload<QuickShareFileDataRequest>::encode(
                                      QuickShareFileDataRequest(QByteArray("t"), QByteArray(), 5000, 70000, {})),
        QByteArray("\1\x01", 2) + RPC::Payload<QuickShareFileDataRequest>::encode(
                                      QuickShareFileDataRequest(QByteArray("t"), QByteArray(), -1, 1LL << 40, {})),
    };
    int index = 0;
    for (const QByteArray& seed : seeds)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("seed%1").arg(index++)), seed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(&quickShareRequestsSeeds);
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    (void)quickShareRequestsWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FuzzSupport::QuickShareWorld& w = quickShareRequestsWorld();
    const QByteArray payload(reinterpret_cast<const char*>(data + 2), int(size - 2));
    const PeerKey remote = FuzzSupport::fixedKey('p').publicKey();
    if (data[0] % 2 == 0) {
        QuickShareFileMetadataRequest request;
        if (!quickShareRequestsDecode(payload, &request))
            return 0;
        quickShareRequestsPatch(request, data[1]);
        const QuickShareFileMetadataResponse answer = w.server->getFileMetaData(remote, request);
        check(unsigned(answer.statusCode()) < unsigned(QuickShareStatusCode::rpcError), "a status the service never sends");
        check(answer.statusCode() != QuickShareStatusCode::ok || answer.etag().size() == 32, "an ok answer without etag");
    } else {
        QuickShareFileDataRequest request;
        if (!quickShareRequestsDecode(payload, &request))
            return 0;
        quickShareRequestsPatch(request, data[1]);
        if (data[1] & 0x20) {
            request.offset(request.offset() % 40000);
            request.length(request.length() % 300000);
        }
        try {
            const QuickShareFileDataResponse answer = w.server->getFileData(remote, request);
            check(unsigned(answer.statusCode()) < unsigned(QuickShareStatusCode::rpcError),
                  "a status the service never sends");
            check(answer.content().size() <= std::max<qint64>(request.length(), 0), "more bytes than asked for");
            check(answer.content().size() <= QuickShareServer::maxDataLength, "more bytes than the cap");
            check(answer.statusCode() != QuickShareStatusCode::ok || answer.content().size() == request.length(),
                  "an ok answer with fewer bytes than asked for");
        } catch (const Exception&) {
            // An RPC error for the requester.
        }
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
