#pragma once

// An invited device whose hub answers every procedure from a script the
// test writes per identifier (or holds the call, or answers on a pool
// thread), and a real inviting device whose project the answers come from.

#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/JoinFixture.h"

#include "Pylvan/Access/InvitationReply.h"
#include "Pylvan/Access/InvitationReplyResponse.h"
#include "Pylvan/ProjectDatabase/ProjectInvitationReply.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Support/FakeHub.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QtConcurrent>

#include <functional>
#include <map>
#include <memory>

namespace ReplyTesting {

using namespace DescriptorFixture;

// What one call gets.
struct Answer {
    enum Kind { Bytes, Error, Drop, Hold };
    Kind kind = Drop;
    QByteArray bytes;
    QString error;

    template <typename T>
    static Answer of(const T& response)
    {
        return Answer{Bytes, RPC::Payload<T>::encode(response), {}};
    }
    static Answer failing(const QString& message) { return Answer{Error, {}, message}; }
    static Answer dropped() { return Answer{Drop, {}, {}}; }
    static Answer held() { return Answer{Hold, {}, {}}; }
};

// The hub double of the invited device with a device key of the test's
// choosing; the calls of a procedure with a script are answered by it,
// others as FakeHub does. Every call is recorded with its peer.
class ScriptedHub : public FakeHub {
public:
    struct Call {
        PeerKey peer;
        QByteArray procedureId;
        QByteArray payload;
    };
    using Script = std::function<Answer(const PeerKey& peer, const QByteArray& payload)>;

    explicit ScriptedHub(const PrivateKey& key) : _key(key), _peer(key.publicKey()) {}
    ~ScriptedHub() override { QThreadPool::globalInstance()->waitForDone(); }

    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peer; }

    template <typename P>
    void answer(std::function<Answer(const PeerKey& peer, const typename P::RequestType& request)> script)
    {
        QMutexLocker lock(&_scriptMutex);
        _scripts[P::identifierBytes()] = [script](const PeerKey& peer, const QByteArray& payload) {
            return script(peer, RPC::Payload<typename P::RequestType>::decode(payload));
        };
    }
    template <typename P>
    void answerAlways(const Answer& fixed)
    {
        answer<P>([fixed](const PeerKey&, const typename P::RequestType&) { return fixed; });
    }
    // Answers (of kind Bytes and Error) finish on a pool thread from now on.
    void answerOnPool(bool onPool) { _onPool = onPool; }

    // A peer that is connected and offers the synchronization service.
    void addSyncPeer(const PeerKey& peer)
    {
        setConnected(peer, true);
        setFilter(peer, RPC::Protocol::Filter(SynchronizationService::identifiers(), RPC::Protocol::Map::FilterRate));
    }

    QList<Call> calls() const
    {
        QMutexLocker lock(&_callMutex);
        return _calls;
    }
    // The procedure of every call, in the order sent.
    QList<QByteArray> procedures() const
    {
        QList<QByteArray> ids;
        for (const Call& call : calls())
            ids.append(call.procedureId);
        return ids;
    }
    template <typename R>
    static R request(const Call& call)
    {
        return RPC::Payload<R>::decode(call.payload);
    }
    int heldCount() const
    {
        QMutexLocker lock(&_callMutex);
        return int(_held.size());
    }
    // Ends the held calls, which then fail with "Canceled".
    void dropHeld()
    {
        QMutexLocker lock(&_callMutex);
        _held.clear();
    }

    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        {
            QMutexLocker lock(&_callMutex);
            _calls.append(Call{peer, procedureId, payload});
        }
        Script script;
        {
            QMutexLocker lock(&_scriptMutex);
            const auto it = _scripts.find(procedureId);
            if (it == _scripts.end()) {
                lock.unlock();
                FakeHub::sendTo(peer, procedureId, payload, std::move(promise));
                return;
            }
            script = it->second;
        }
        const Answer answer = script(peer, payload);
        if (answer.kind == Answer::Drop)
            return;
        if (answer.kind == Answer::Hold) {
            QMutexLocker lock(&_callMutex);
            _held.push_back(std::move(promise));
            return;
        }
        std::shared_ptr<RPC::PromiseBase> shared(std::move(promise));
        const auto finish = [shared, answer] {
            if (answer.kind == Answer::Bytes)
                shared->succeed(answer.bytes);
            else
                shared->fail(RuntimeException(answer.error, {}, HERE));
        };
        if (_onPool)
            QtConcurrent::run(QThreadPool::globalInstance(), finish);
        else
            finish();
    }

private:
    PrivateKey _key;
    PeerKey _peer;
    mutable QMutex _scriptMutex;
    std::map<QByteArray, Script> _scripts;
    mutable QMutex _callMutex;
    QList<Call> _calls;
    std::vector<std::unique_ptr<RPC::PromiseBase>> _held;
    std::atomic<bool> _onPool{false};
};

inline QByteArray idOf(const char* hex)
{
    return QByteArray::fromHex(hex);
}

// Runs the event loop, deferred deletions included, until the condition
// holds; false when it never did (a guard against a hang, not a measure).
inline bool settleUntil(const std::function<bool()>& condition)
{
    return waitUntil([&condition] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return condition();
    });
}

// Runs what is queued, deferred deletions included.
inline void settle()
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class ReplyTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_temp.isValid());
        ASSERT_TRUE(QDir().mkpath(projectsDir().path()));
        ASSERT_TRUE(QDir().mkpath(inviterRoot()));
    }
    void TearDown() override
    {
        _invitee.reset();
        _inviter.reset();
        settle();
    }

    QDir projectsDir() const { return QDir(QDir(_temp.path()).filePath("projects")); }
    QString projectPath() const { return projectsDir().filePath("p"); }
    QString inviterRoot() const { return QDir(_temp.path()).filePath("inviter"); }
    QString cleanupPath() const { return QDir(_temp.path()).filePath("storeCleaner"); }
    PeerKey self() const { return _hub.peerKey(); }
    PeerKey inviterKey() const { return _inviterHub.peerKey(); }
    static PeerKey newPeer() { return PeerKey(PrivateKey::random().publicKey()); }

    // A new inviting project (replacing an earlier one), of the realm if
    // given.
    void createInviter(std::optional<std::reference_wrapper<Realm::Realm>> realm = std::nullopt)
    {
        _inviter.reset();
        QDir(inviterRoot()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(inviterRoot()));
        _inviter = std::make_unique<ProjectDescriptor>(
            "shared", "description", QDir(inviterRoot()).filePath("p"), cleanupPath(), _inviterFactory, _template,
            _inviterHub, QDir(inviterRoot()), _settings, _realms, StreamChunker::smallChunks(), realm, _eventLog);
    }

    // The inviter invites this device into its head; this device's view of
    // the invitation, through the realm key.
    ProjectInvitation invite(const PeerKey& realmKey, AccessControlListRole role = AccessControlListRole::Participant)
    {
        AccessControl list = _inviter->project()->accessControl();
        const AccessControlListMember member =
            list.deviceInvitation("inviter", "shared", role, self(), _inviterHub.privateKey());
        publish(list);
        return ProjectInvitation(member, realmKey, _key, std::nullopt);
    }

    void publish(const AccessControl& list)
    {
        const QSharedPointer<Project> project = _inviter->project();
        const ProjectVersionPtr version = project->updateVersionAccessControl(project->headVersion(), list);
        ASSERT_TRUE(version);
        project->merge(version);
    }

    // This device's project, Idle with the invitation stored (the reply
    // learns it when it is answered).
    void receive(const ProjectInvitation& invitation)
    {
        _invitee.reset();
        settle();
        QDir(projectPath()).removeRecursively();
        _invitee = std::make_unique<ProjectDescriptor>(invitation, projectPath(), cleanupPath(), _factory, _template,
                                                       _hub, projectsDir(), _settings, _realms, _eventLog);
        watchFailures();
    }
    // The next start of this device's project.
    void restart()
    {
        _invitee.reset();
        settle();
        _invitee = std::make_unique<ProjectDescriptor>(projectPath(), cleanupPath(), _factory, _template, _hub,
                                                       projectsDir(), _settings, _realms, _eventLog);
        watchFailures();
    }
    void watchFailures()
    {
        _failures.clear();
        QObject::connect(_invitee.get(), &ProjectDescriptor::invitationReplyFailure,
                         [this](const PublicKey& key, const PeerKey& peer, const QString& message) {
                             _failures.append(Failure{key, peer, message});
                         });
    }

    ProjectInvitationReply& reply() { return _invitee->invitationReply(); }
    ProjectInvitation storedInvitation() const
    {
        const std::set<ProjectInvitation> all = _invitee->invitations();
        EXPECT_EQ(all.size(), 1u);
        return *all.begin();
    }
    PublicKey invitationKey() const { return storedInvitation().invitationPublicKey(); }

    // The invitation is delivered or has failed: no attempt in flight and
    // nothing queued.
    bool idle() { return !reply().isReplying() && reply().backLog().isEmpty(); }

    // What the inviter, an Active member, answers: the proof of the
    // project, the member merged with its join kit in the clear, and its
    // head state.
    void answerAsInviter()
    {
        _hub.answer<SynchronizationService::ProveUuid>([this](const PeerKey& peer, const ProveUuidRequest&) {
            return Answer::of(ProveUuidResponse(NetworkUuidHash::hash(peer, self(), _inviter->projectUuid())));
        });
        _hub.answer<SynchronizationService::PushInvitationReply>(
            [this](const PeerKey& peer, const InvitationReply& request) {
                AccessControl list = _inviter->project()->accessControl();
                list.merge(request.accessControlListMember());
                publish(list);
                return Answer::of(InvitationReplyResponse(_inviter->project()->createJoinKit(self()),
                                                          NetworkUuidHash::hash(peer, self(), _inviter->projectUuid()),
                                                          {}));
            });
        _hub.answer<SynchronizationService::GetHeadState>(
            [this](const PeerKey&, const HeadStateRequest&) { return Answer::of(_inviter->headState(self())); });
    }

    struct Failure {
        PublicKey invitation;
        PeerKey peer;
        QString message;
    };

    QTemporaryDir _temp;
    const PrivateKey _key = PrivateKey::random();
    ScriptedHub _hub{_key};
    TestStoreFactory _factory{_hub.peerKey()};
    FakeHub _inviterHub;
    TestStoreFactory _inviterFactory{_inviterHub.peerKey()};
    QJsonObject _template{{"type", "Memory"}};
    Settings::FromMap _settings{{}};
    OneRealmDatabase _realms;
    PylvanEventLog _eventLog;
    std::unique_ptr<ProjectDescriptor> _inviter;
    std::unique_ptr<ProjectDescriptor> _invitee;
    QList<Failure> _failures;
};

// The procedures of an attempt, by identifier.
inline const QByteArray proveId = idOf("85ea59ab531849ab1d0b8ba28bb85a52");
inline const QByteArray pushId = idOf("06c49cac45da4820c0f6c5cfa258fa04");
inline const QByteArray headStateId = idOf("a29e87b6bfa88c6da560f16728698b09");

} // namespace ReplyTesting
