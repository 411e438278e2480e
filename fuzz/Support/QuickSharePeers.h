// A recording hub on which a quick-share ticket's readers are known and
// connected, a ticket signed by a fixed author naming them, and a scripted
// peer side: each call the web-share side sent is answered from the fuzz
// input with a failure, a cancellation, raw bytes or a decoded answer with
// chosen status, size, name, etag and content. What the quick-share targets
// of the requesting side share.
#pragma once

#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzScript.h"
#include "fuzz/Support/RecordingHub.h"

#include "Pylvan/WebShare/QuickShareService.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace FuzzSupport {

// Every reader of the ticket is a known, connected peer offering the service.
class QuickSharePeersHub : public RecordingHub {
public:
    using RecordingHub::RecordingHub;

    Set<PeerKey> peersMatching(const PeerFilter& filter, bool) const override
    {
        Set<PeerKey> matching;
        for (const PeerKey& peer : readers)
            if (filter.contains(peer))
                matching.insert(peer);
        return matching;
    }

    Set<PeerKey> readers;
};

inline const PrivateKey& quickSharePeersAuthor()
{
    static const PrivateKey key = fixedKey('a');
    return key;
}

// The three readers, the author among them.
inline Set<PeerKey> quickSharePeersReaders()
{
    return {quickSharePeersAuthor().publicKey(), fixedKey('b').publicKey(), fixedKey('c').publicKey()};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline QByteArray quickSharePeersTicket()
{
    static const QByteArray ticket = [] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QJsonArray payload{QuickShareTicket::formatVersion,
                                 QString::number(now),
                                 QString::number(now + 3600000LL * 24 * 365 * 20),
                                 toBase64Url(QByteArray(32, 'h')),
                                 toBase64Url(QByteArray(8, 's')),
                                 toBase64Url(QByteArray("path")),
                                 toBase64Url(PeerFilter(quickSharePeersReaders(), 0.001).serialize())};
        const QByteArray payloadBytes = QJsonDocument(payload).toBinaryData();
        const PrivateKey& author = quickSharePeersAuthor();
        return QJsonDocument(QJsonArray{toBase64Url(payloadBytes), toBase64Url(author.sign(payloadBytes)),
                                        toBase64Url(author.publicKey().encode())})
            .toBinaryData();
    }();
    return ticket;
}
#pragma GCC diagnostic pop

// The one content the scripted peers mostly serve.
inline const QByteArray& quickSharePeersContent()
{
    static const QByteArray content = [] {
        QByteArray bytes(300000, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131) ^ (i >> 8));
        return bytes;
    }();
    return content;
}

inline QByteArray quickSharePeersEtag()
{
    return QCryptographicHash::hash(quickSharePeersContent(), QCryptographicHash::Keccak_256);
}

// A signed 64-bit number from the script: small, large, negative.
inline qint64 quickSharePeersNumber(Script& script)
{
    switch (script.byte() % 4) {
    case 0:
        return qint64(script.word());
    case 1:
        return -qint64(script.word());
    case 2:
        return qint64(quickSharePeersContent().size());
    default:
        return (qint64(script.word()) << 32) | script.word();
    }
}

// Answers one open call; false when none is open.
inline bool answerQuickSharePeerCall(QuickSharePeersHub& hub, Script& script)
{
    RecordingHub::Sent* call = hub.openCall(script.byte());
    if (!call)
        return false;
    std::unique_ptr<RPC::PromiseBase> promise = std::move(call->promise);
    const bool metadata = call->procedureId == QuickShareService::GetFileMetadata::identifierBytes();
    const QuickShareStatusCode status = QuickShareStatusCode(script.byte() % 12);
    const QByteArray etag = script.byte() % 4 ? quickSharePeersEtag() : script.bytes(script.byte() % 40);
    switch (script.byte() % 5) {
    case 0:
        promise->fail(RuntimeException(QStringLiteral("scripted failure"), {}, HERE));
        break;
    case 1:
        promise.reset(); // cancelled
        break;
    case 2:
        promise->succeed(script.bytes(script.byte()));
        break;
    default:
        if (metadata) {
            const QString name = QString::fromUtf8(script.bytes(script.byte() % 64));
            const QString error = QString::fromUtf8(script.bytes(script.byte() % 64));
            promise->succeed(RPC::Payload<QuickShareFileMetadataResponse>::encode(
                QuickShareFileMetadataResponse(status, error, name, quickSharePeersNumber(script), etag, {})));
        } else {
            QuickShareFileDataRequest request;
            try {
                request = RPC::Payload<QuickShareFileDataRequest>::decode(call->payload);
            } catch (const Exception&) {
            }
            // Mostly the asked bytes; sometimes shifted, cut or longer.
            qint64 offset = request.offset();
            qint64 length = request.length();
            const unsigned shape = script.byte() % 6;
            if (shape == 1)
                offset += qint64(script.word()) - 32768;
            else if (shape == 2)
                length = script.word();
            else if (shape == 3)
                length += script.byte();
            const QByteArray& content = quickSharePeersContent();
            offset = std::max<qint64>(0, std::min<qint64>(offset, content.size()));
            length = std::max<qint64>(0, std::min<qint64>(length, content.size() - offset));
            promise->succeed(RPC::Payload<QuickShareFileDataResponse>::encode(QuickShareFileDataResponse(
                status, QString(), etag, content.mid(int(offset), int(length)), {})));
        }
        break;
    }
    return true;
}

} // namespace FuzzSupport
