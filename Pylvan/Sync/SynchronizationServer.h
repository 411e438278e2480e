// The answering side of the synchronization procedures that other devices
// call on this one, both services ("SynchronizationService" and
// "SynchronizationService2"), registered on the protocol map by expose.
//
// Projects and invitations: "ProveUuid" shows that this device knows a
// project (a hash over random bytes for one it does not know), "GetHeadState"
// answers the head state the project offers the remote (with the "LazySync"
// extension), "HeadUpdated" hands a pushed head state to the synchronization
// client, "PushInvitationReply" merges an invitee's answer into the project
// and answers a join kit (or a sealed one, or a stripped list for a kicked
// member), "PushProjectInvitation" takes an invitation of this device pushed
// by a member device. The identity procedures, "PushInvitation" and
// "GetDeltaSize" answer empty records.
//
// The stores: the key listing of
// the metadata store ("ListKeys", 2000 keys a page), difference estimation
// with an invertible Bloom filter ("EstimateDifference"), the listing of keys
// by their 64-bit prefix ("ListKeysByPrefix"), values of either store
// ("GetValues", up to 30 at once, and "GetValue") and the paged key list of
// one version ("DeltaIterate", 1024 keys a page, with one KeyLister per
// remote and project).
//
// A request names its project by NetworkUuidHash::hash(remote, own key,
// uuid) ("GetValue" by the bare uuid); answers name it by
// NetworkUuidHash::hash(own key, remote, uuid). Only an Active, loaded
// project is served, and only to a remote whose role may synchronize it.
// The server never decrypts: it hands out the stores' ciphertext.
//
// Threads: the server lives on the main thread. listKeys, estimateDifference,
// listKeysByPrefix and deltaIterate run on the RPC thread pool, several at
// once, and wait there for the stores. getValues and getValue run on the
// main thread and only start reads: they return futures that the reads
// complete later. A request of these six procedures from a device that may
// not synchronize the named project is answered on the main thread from
// the project's name alone (MemberRequestHandler, SyncRequestLimits).
//
//   SynchronizationServer server(deviceKey, projectDatabase, eventLog, statistics, client, parent);
//   server.expose(map);
//   ListKeysResult page = server.listKeys(remote, ListKeysRequest(hash, Key(), "metadata"));
//   QFuture<QByteArray> answer = server.getValue(remote, GetValueRequest(uuid, 0, key));
#pragma once

#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RPC/Server.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Util/Watcher.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QThreadPool>

#include <map>
#include <optional>
#include <utility>

class Project;
class ProjectDatabase;
class ProjectDescriptor;
class PylvanEventLog;
class StatisticsCollector;
class SynchronizationClient;

namespace ContentAddressed {
class Reader;
}

class SynchronizationServer : public RPC::Server, public SynchronizationService2 {
    Q_OBJECT

public:
    class KeyLister;

    // Keys in one "ListKeys" page.
    static constexpr int listKeysPageSize = 2000;
    // Key offsets one "GetValues" request may name.
    static constexpr int maxGetValuesKeys = 30;
    // Metadata keys up to which "EstimateDifference" estimates; a larger
    // store answers its key count.
    static constexpr long long maxEstimatedStoreKeys = 50000;
    // Estimates above this get no invertible Bloom filter.
    static constexpr quint32 maxFilterEstimate = 10000;
    // Estimates above this build a filter with a Verbose line.
    static constexpr quint32 largeFilterEstimate = 2000;
    // Serialized filters longer than this are not sent.
    static constexpr int maxFilterBytes = 200000;
    // Prefixes of one "ListKeysByPrefix" request before a failed invariant
    // is logged (the request is still served).
    static constexpr int maxRequestedPrefixes = 6000;
    // Keys in one "DeltaIterate" page.
    static constexpr unsigned int deltaIteratePageSize = 1024;
    // Key listers from which the purge runs, and the idle time (in seconds)
    // after which it drops one.
    static constexpr int keyListerPurgeCount = 1000;
    static constexpr qint64 keyListerIdleSeconds = 1000;

    // The open "DeltaIterate" listings: one per remote and project uuid.
    using KeyListerKey = std::pair<PeerKey, QByteArray>;
    using KeyListers = std::map<KeyListerKey, KeyLister>;

    // Everything given is kept by reference and must outlive the server.
    SynchronizationServer(const PrivateKey& privateKey, ProjectDatabase& projectDatabase, PylvanEventLog& eventLog,
                          StatisticsCollector& statistics, SynchronizationClient& client, QObject* parent = nullptr);
    ~SynchronizationServer() override;
    SynchronizationServer(const SynchronizationServer&) = delete;
    SynchronizationServer& operator=(const SynchronizationServer&) = delete;

    const PeerKey& ownKey() const { return _ownKey; }

    // Whether the remote's active role in the project lets it synchronize.
    // Throws RuntimeException "nullptr project argument" for a null project.
    bool remoteIsInProject(const PeerKey& remote, const QSharedPointer<Project>& project) const;

    // Registers the sixteen procedures on the map (an identifier already
    // there keeps its handler) and logs "Synchronization service server is
    // started.". The six store procedures read a request's project name
    // first (MemberRequestHandler): a caller that mayServe refuses is
    // answered from the name alone, the rest of its request never decoded;
    // an admitted caller's request is decoded within SyncRequestLimits.
    void expose(RPC::Protocol::Map& map) override;

    // Whether the remote may synchronize an Active project named by the
    // network hash from the remote (by its uuid when byUuid is set).
    bool mayServe(const PeerKey& remote, const QByteArray& name, bool byUuid) const;

    // NetworkUuidHash::hash(own key, remote, uuid) of the project the request
    // names, for any state; over 64 random bytes for an unknown project.
    ProveUuidResponse proveUuid(const PeerKey& remote, const ProveUuidRequest& request);
    // Hands the head state to the synchronization client.
    PylvanNone headUpdated(const PeerKey& remote, const HeadState& state);
    // The head state the project offers the remote, with "LazySync". Throws
    // "Unknown project." and what the descriptor throws.
    HeadState getHeadState(const PeerKey& remote, const HeadStateRequest& request);
    PylvanNone pushInvitation(const PeerKey& remote, const PushInvitationRequest& request);
    // Merges the invitee's member record into the project's heads and
    // answers what the invitee needs to join. Throws RuntimeException with
    // the reason (recorded as an error event).
    InvitationReplyResponse pushInvitationReply(const PeerKey& remote, const InvitationReply& reply);
    // Hands an invitation of this device, {"member", "realm_key"}, to the
    // project database; failures are error events, never answers.
    void pushProjectInvitation(const PeerKey& remote, const QJsonObject& request);
    GetIdentityResponse getIdentity(const PeerKey& remote, const GetIdentityRequest& request);
    PylvanNone identityUpdated(const PeerKey& remote, const IdentityUpdatedEvent& event);
    GetAvatarResponse getAvatar(const PeerKey& remote, const GetAvatarRequest& request);
    VersionDeltaSize getDeltaSize(const PeerKey& remote, const DeltaSizeRequest& request);

    // The metadata keys after the request's key, at most 2000; the empty
    // result for an unknown or inactive project, a non-member or another
    // domain than "metadata" (each logged).
    ListKeysResult listKeys(const PeerKey& remote, const ListKeysRequest& request);
    // The estimated difference between the remote's metadata keys and this
    // device's, with an invertible Bloom filter of this device's key
    // prefixes when the estimate is small enough. Throws RuntimeException
    // for an unknown or inactive project, an estimator that does not read, a
    // non-member and another domain than "metadata".
    EstimateDifferenceResult estimateDifference(const PeerKey& remote, const EstimateDifferenceRequest& request);
    // Every metadata key whose Key::prefix the request names. A non-member
    // or another domain gets a result holding only the project's hash.
    ListKeysResult listKeysByPrefix(const PeerKey& remote, const ListKeysByPrefixRequest& request);
    // The future of the encoded GetValuesResult: every requested key whose
    // read succeeded, from its offset on. Throws RuntimeException for an
    // unknown or inactive project, a non-member, more than 30 key offsets
    // and an unknown domain. A request without key offsets is answered at
    // once with an empty result set. Call on the server's thread.
    QFuture<QByteArray> getValues(const PeerKey& remote, const GetValuesRequest& request);
    // The future of one stored value (position 1: 0 for the metadata store,
    // anything else for the content store). Throws RuntimeException for an
    // unknown or inactive project and a non-member.
    QFuture<QByteArray> getValue(const PeerKey& remote, const GetValueRequest& request);
    // The next page of a version's keys: a request without iterator id
    // starts a listing of its version under a new id, one with the id of
    // the remote's listing in that project continues it, one with another id
    // restarts that listing's version under a new id. Failures are answered
    // with the empty result (logged).
    DeltaIteratorResult deltaIterate(const PeerKey& remote, const DeltaIterator& request);

    // Drops the key listers idle for more than 1000 seconds once there are
    // 1000 or more; deltaIterate runs it for a member's request.
    void cleanupIterators();
    // The purge over a map of listers as of now; the number removed.
    static int purgeIdleKeyListers(KeyListers& listers, const QDateTime& now);
    // The open key listers.
    int keyListerCount() const;

    // The filter an "EstimateDifference" answer carries for the estimate:
    // none for 0 or above 10000 (the latter with a Verbose line), otherwise
    // the serialized filter of every key prefix of the reader's store (with
    // a Verbose line above 2000), or the empty array, with a Warning, when
    // that is longer than 200000 bytes.
    static std::optional<QByteArray> invertibleBloomFilterFor(quint32 estimate, const ContentAddressed::Reader& reader);

private:
    // The descriptor named by a request's network hash; null when none.
    ProjectDescriptor* descriptorFor(const PeerKey& remote, const QByteArray& uuidHash) const;
    // The project of an Active descriptor; null otherwise.
    static QSharedPointer<Project> activeProject(const ProjectDescriptor& descriptor);
    // Adds one to the integer statistic of that name.
    void countStatistic(const QString& name);

    const PrivateKey& _privateKey;
    const PeerKey _ownKey;
    ProjectDatabase& _projectDatabase;
    PylvanEventLog& _eventLog;
    StatisticsCollector& _statistics;
    mutable QMutex _keyListersMutex;
    KeyListers _keyListers;
    SynchronizationClient& _client;
    // Runs the store reads of "GetValues" and "GetValue", so that the thread
    // of the network only decodes the requests and sends the answers. Its
    // tasks hold copies of the stores, never this server.
    QThreadPool _valueReads;
    // Declared last, so destroyed first: pending reads then call back no more.
    Watcher::Bag<SynchronizationServer> _watchers;
};
