#pragma once

#include "Pylvan/WebShare/QuickShareService.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Server.h"

#include <QByteArray>
#include <QCache>
#include <QDateTime>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class Mountable;
class Project;
class ProjectDatabase;
class ProjectVersion;

namespace Merkle {
class Reader;
}

// Serves "QuickShareService" to any peer that holds a valid ticket: it tests
// the ticket against this device's projects, finds the version of the shared
// file that the requester asks for by its etag (the Keccak-256 digest of the
// file's content key; empty for the head version), and answers with the
// file's name, size and etag or with a range of its bytes, read through a
// read-only view of that version that lives for one request.
//
//   QuickShareServer& server = networkStack.addServer<QuickShareServer>(hub.peerKey(), projectDatabase, hub.lease(servicePeer));
//
// Both handlers run on the RPC pool and hold one mutex for their whole run,
// so the device serves one quick-share request at a time. A metadata
// request's failures are answers with a status; a data request whose ticket
// does not decode, whose head cannot be viewed or whose read fails ends with
// an RPC error instead. A data request asks for at most maxDataLength bytes.
class QuickShareServer : public RPC::Server, public QuickShareService {
    Q_OBJECT
public:
    // The largest data request served; larger ones are refused with
    // invalidArgument. Requesters ask for 262144 bytes at a time.
    static constexpr qint64 maxDataLength = 4 * 1024 * 1024;

    // The versions already resolved for tickets' etags: per ticket (by the
    // Keccak-256 digest of its bytes) the version id of the latest etag
    // resolved for it, for the 10 tickets used last. Not thread-safe: the
    // server touches it under its mutex only.
    class DownloadCache {
    public:
        static constexpr int maxTickets = 10;
        static constexpr int maxEtagsPerTicket = 10;

        DownloadCache();
        // The version id stored for the ticket and etag, empty when there is
        // none. A hit counts as a use of the ticket.
        QByteArray getVersionIdByEtag(const QByteArray& ticket, const QByteArray& etag) const;
        // Replaces what the ticket had with the one pair; may drop the
        // ticket used least recently.
        void addVersionId(const QByteArray& ticket, const QByteArray& etag, const QByteArray& versionId);

    private:
        using EtagVersions = QCache<QByteArray, QByteArray>;
        // A lookup reorders the tables.
        mutable QCache<QByteArray, EtagVersions> _tickets;
    };

    // The built-in key of the quick-share service peer, which the
    // application keeps a lease on while it serves quick shares.
    static PeerKey servicePeerKey();

    // The lease, if given, is held while the server lives.
    QuickShareServer(const PeerKey& self, ProjectDatabase& projectDatabase, std::optional<Packet::Lease> lease,
                     QObject* parent = nullptr);
    ~QuickShareServer() override;

    // Registers getFileMetaData and getFileData as pool-run handlers of the
    // service's two procedures; a procedure already registered keeps its
    // handler.
    void expose(RPC::Protocol::Map& map) override;

    QuickShareFileMetadataResponse getFileMetaData(const PeerKey& remote,
                                                   const QuickShareFileMetadataRequest& request);
    QuickShareFileDataResponse getFileData(const PeerKey& remote, const QuickShareFileDataRequest& request);

    // ok with an empty text when this device may serve the ticket's file;
    // otherwise the status and the text for the user: expired, an unknown
    // project, a project this device is still joining or not (any more) a
    // member of, or one it may not read.
    std::pair<QuickShareStatusCode, QString> isTicketValid(const QuickShareTicket& ticket) const;

    // Walks the project's history from its head for the first version whose
    // file at the path has the etag; parents older than since are not
    // entered. Empty when none has it.
    virtual QByteArray getVersionIdByEtag(const QByteArray& etag, const QString& filePath, const QDateTime& since,
                                          const QSharedPointer<Project>& project) const;
    // The walk from the given version, depth first, parents in the order
    // their set yields them, each version examined at most once however many
    // paths lead to it; visited counts the versions examined.
    static QByteArray findVersionWithEtag(const QByteArray& etag, const QString& filePath, const QDateTime& since,
                                          const QSharedPointer<ProjectVersion>& start, int& visited);

    // The Keccak-256 digest of a file's content key.
    static QByteArray etagOf(const QByteArray& contentKey);

protected:
    // The view a data request reads through; it goes before the request
    // returns.
    virtual std::unique_ptr<Mountable> makeVersionView(const QSharedPointer<ProjectVersion>& version,
                                                       const Merkle::Reader& reader) const;

private:
    // isTicketValid, handing out the project when the ticket is valid.
    std::pair<QuickShareStatusCode, QString> checkTicket(const QuickShareTicket& ticket,
                                                         QSharedPointer<Project>& project) const;

    const PeerKey _self;
    ProjectDatabase& _projectDatabase;
    DownloadCache _downloadCache;
    QMutex _mutex;
    std::optional<Packet::Lease> _lease;
};
