#pragma once

// Devices on the in-process loopback network that answer "QuickShareService"
// from scripts, a device that asks them (the one a web-share site runs on),
// and signed tickets whose author and reader filter the test chooses.
#include "Pylvan/FileLock/Support/LoopbackNode.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Pylvan/WebShare/QuickShareService.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>

namespace ScriptedQuickShare {

// Bytes that differ from offset to offset, so a misplaced byte shows.
inline QByteArray patternedBytes(int size, quint32 seed = 2654435761u)
{
    QByteArray bytes(size, '\0');
    quint32 state = seed;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state);
    }
    return bytes;
}

// A ticket signed by the author's key whose reader filter holds the keys.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline QByteArray scriptedTicket(const PrivateKey& author, const Set<PeerKey>& readers, qint64 validSeconds = 3600)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const PeerFilter filter = readers.isEmpty()
                                  ? PeerFilter()
                                  : PeerFilter(readers, QuickShareTicket::peerFilterFalsePositiveRate);
    const QJsonArray payload{QuickShareTicket::formatVersion,
                             QString::number(now - 1000),
                             QString::number(now + validSeconds * 1000),
                             toBase64Url(QByteArray(32, 'h')),
                             toBase64Url(QByteArray(8, 's')),
                             toBase64Url(QByteArray("sealed path")),
                             toBase64Url(filter.serialize())};
    const QByteArray payloadBytes = QJsonDocument(payload).toBinaryData();
    return QJsonDocument(QJsonArray{toBase64Url(payloadBytes), toBase64Url(author.sign(payloadBytes)),
                                    toBase64Url(author.publicKey().encode())})
        .toBinaryData();
}
#pragma GCC diagnostic pop

inline QByteArray etagOfContent(const QByteArray& content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Keccak_256);
}

// A device serving the service from scripts. By default it holds one file:
// metadata ok with its name, size and etag; data from the file at the asked
// offset. A script that throws makes the call fail with an error frame.
struct ScriptedPeer {
    ScriptedPeer(QThreadPool& pool, const QByteArray& fileContent) : node(pool, QuickShareService::identifiers())
    {
        content = fileContent;
        metadata = [this](const QuickShareFileMetadataRequest&) {
            return QuickShareFileMetadataResponse(QuickShareStatusCode::ok, QString(), name, content.size(),
                                                  etagOfContent(content), {});
        };
        data = [this](const QuickShareFileDataRequest& request) {
            return QuickShareFileDataResponse(QuickShareStatusCode::ok, QString(), etagOfContent(content),
                                              content.mid(int(request.offset()), int(request.length())), {});
        };
        node.device.map.addSync<QuickShareService::GetFileMetadata>(
            [this](RPC::Connection&, const QuickShareFileMetadataRequest& request) {
                metadataRequests << request;
                return metadata(request);
            });
        node.device.map.addSync<QuickShareService::GetFileData>(
            [this](RPC::Connection&, const QuickShareFileDataRequest& request) {
                dataRequests << request;
                return data(request);
            });
    }

    PeerKey peer() const { return node.peer(); }
    const PrivateKey& key() const { return node.device.key; }

    FileLockTesting::LoopbackNode node;
    QByteArray content;
    QString name = QStringLiteral("report.bin");
    std::function<QuickShareFileMetadataResponse(const QuickShareFileMetadataRequest&)> metadata;
    std::function<QuickShareFileDataResponse(const QuickShareFileDataRequest&)> data;
    QList<QuickShareFileMetadataRequest> metadataRequests;
    QList<QuickShareFileDataRequest> dataRequests;
};

inline QuickShareFileMetadataResponse metadataStatus(QuickShareStatusCode code, const QString& text)
{
    return QuickShareFileMetadataResponse(code, text, QString(), 0, QByteArray(), {});
}

inline QuickShareFileDataResponse dataStatus(QuickShareStatusCode code, const QString& text)
{
    return QuickShareFileDataResponse(code, text, QByteArray(), QByteArray(), {});
}

// The asking device and its scripted peers, each known to it and connected
// before a test starts asking.
class ScriptedWorld : public ::testing::Test {
public:
    void SetUp() override { pool.setMaxThreadCount(2); }
    void TearDown() override
    {
        leases.clear();
        peers.clear();
        asking.reset();
        pool.waitForDone();
        drainEvents();
    }

    ScriptedPeer& addPeer(const QByteArray& content)
    {
        peers.push_back(std::make_unique<ScriptedPeer>(pool, content));
        ScriptedPeer& peer = *peers.back();
        asking->meet(peer.node);
        leases.push_back(asking->hub().lease(peer.peer()));
        return peer;
    }
    void waitConnected()
    {
        for (const auto& peer : peers) {
            const PeerKey key = peer->peer();
            ASSERT_TRUE(pumpUntil([this, key] { return asking->hub().isConnectedTo(key); }));
        }
    }
    RPC::Hub& hub() { return asking->hub(); }

    QThreadPool pool;
    std::unique_ptr<FileLockTesting::LoopbackNode> asking =
        std::make_unique<FileLockTesting::LoopbackNode>(pool, RPC::ProcedureIds());
    std::list<std::unique_ptr<ScriptedPeer>> peers;
    std::list<Packet::Lease> leases;
};

} // namespace ScriptedQuickShare
