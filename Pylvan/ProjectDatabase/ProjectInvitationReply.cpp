/*
 * Delivers this device's answers to project invitations and, for an accepted one, joins the
 * project with what the peer returns. Work waits as pairs of invitation and peer: _backLog holds
 * those due, _backedOff those that failed, and _replying lets tryBackLog run one attempt at a
 * time. An attempt passes through reply, onProof, onAnswer and onHeadState, which share one
 * promise that a stage fails, completes or hands on. Success drops the invitation's waiting pairs
 * for all its peers; failure parks the pair until the timer fires or its peer connects.
 */
#include "Pylvan/ProjectDatabase/ProjectInvitationReply.h"

#include "Pylvan/Access/InvitationReply.h"
#include "Pylvan/Model/HeadStateRequest.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Realm/Realm.h"
#include "Pylvan/Sync/ProveUuidRequest.h"
#include "Pylvan/Sync/ProveUuidResponse.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QMetaType>

#include <algorithm>
#include <optional>

namespace {

// Queued connections store copies of their arguments, for which Qt must know the types, so the
// constructor calls this before it connects. The static initialiser registers them once, however
// many objects are made.
void registerReplyMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<PublicKey>("PublicKey");
        qRegisterMetaType<PeerKey>("PeerKey");
        return true;
    }();
    Q_UNUSED(registered)
}

// A failure of the attempt that carries only the text of the cause.
RuntimeException failureWith(const QString& message)
{
    return RuntimeException(message, {}, HERE);
}

} // namespace

ProjectInvitationReply::ProjectInvitationReply(ProjectDescriptor& descriptor, RPC::Hub& hub, QObject* parent)
    : QObject(parent), _descriptor(descriptor), _hub(hub)
{
    registerReplyMetaTypes();
    resetBackoff();
    _backoffTimer.setSingleShot(true);

    connect(&_descriptor, &ProjectDescriptor::invitationChanged, this, &ProjectInvitationReply::invitationChanged,
            Qt::QueuedConnection);
    connect(&_backoffTimer, &QTimer::timeout, this, &ProjectInvitationReply::enqueueBackoff);
    connect(&_hub, &Packet::Hub::connected, this, &ProjectInvitationReply::enqueueBackoffForPeer,
            Qt::QueuedConnection);

    // Invitations already in the store are fed in by hand; answered ones go straight to the
    // backlog.
    for (const ProjectInvitation& invitation : _descriptor.invitationStore().all())
        invitationChanged(invitation.invitationPublicKey());
}

ProjectInvitationReply::~ProjectInvitationReply() = default;

Set<PeerKey> ProjectInvitationReply::peersOf(const PublicKey& invitationPublicKey) const
{
    const auto it = _invitationPeers.find(invitationPublicKey);
    return it == _invitationPeers.end() ? Set<PeerKey>() : it->second;
}

void ProjectInvitationReply::invitationChanged(const PublicKey& invitationPublicKey)
{
    std::optional<ProjectInvitation> invitation;
    try {
        invitation.emplace(_descriptor.invitationStore().find(invitationPublicKey));
    } catch (const NotFoundException&) {
        removeInvitation(invitationPublicKey);
        return;
    }

    // Peers are gathered once per invitation. If the realm has peers A and B and B is also the
    // inviter, the set is {A, B} and two leases are taken, which are held until removeInvitation.
    if (_invitationPeers.find(invitationPublicKey) == _invitationPeers.end()) {
        Set<PeerKey> peers;
        if (const auto realm = _descriptor.realm()) {
            for (const Realm::PersistentPeer& peer : realm->get().persistentPeers())
                peers.insert(peer.peerKey);
        }
        try {
            peers.insert(invitation->inviter());
        } catch (const RuntimeException& e) {
            // Only the realm's peers and devices that pass the invitation
            // on can take the answer then.
            const QString message = e.message();
            LOG_WARNING("The invitation names no inviting device.", message);
        }
        std::vector<Packet::Lease> leases;
        leases.reserve(std::size_t(peers.size()));
        for (const PeerKey& peer : peers)
            leases.push_back(_hub.lease(peer));
        _invitationPeers[invitationPublicKey] = peers;
        _leases[invitationPublicKey] = std::move(leases);
    }

    // An unanswered invitation stops here with its peers and leases in place, ready for the change
    // that brings the answer.
    if (!invitation->isReplied())
        return;
    for (const PeerKey& peer : _invitationPeers[invitationPublicKey])
        _backLog.append(Entry(invitationPublicKey, peer));
    tryBackLog();
}

// The pair may be queued before the invitation is answered. tryBackLog then drops it, and
// invitationChanged queues it again once there is an answer, because the peer now belongs to the
// invitation's set.
void ProjectInvitationReply::receivedInvitation(const PeerKey& peer, const PublicKey& invitationPublicKey)
{
    _invitationPeers[invitationPublicKey].insert(peer);
    _leases[invitationPublicKey].push_back(_hub.lease(peer));

    const Entry entry(invitationPublicKey, peer);
    // A parked pair is moved to the backlog, not added to it, so it does not stand in both lists;
    // the peer's other parked pairs go with it.
    if (_backedOff.contains(entry)) {
        enqueueBackoffForPeer(peer);
        return;
    }
    if (_backLog.contains(entry))
        return;
    _backLog.append(entry);
    tryBackLog();
}

void ProjectInvitationReply::tryBackLog()
{
    // A loop rather than a call of itself per stale entry: a long run of
    // entries whose invitation is gone is dropped in one pass.
    while (!_replying) {
        // The backlog has run dry. With pairs still parked, the interval is doubled before the
        // timer starts, so the first wait after a reset is twice resetBackoffMs and the next four
        // times, capped at the maximum.
        if (_backLog.isEmpty()) {
            if (_backedOff.isEmpty()) {
                resetBackoff();
            } else {
                extendBackoff();
                _backoffTimer.start();
            }
            return;
        }
        // The pair leaves the backlog before the attempt starts; the failure callback is what
        // parks it for another try.
        const Entry entry = _backLog.takeFirst();
        _replying = true;

        QFuture<void> attempt;
        try {
            // Looked up afresh, so that the answer sent is the one stored now and not one from
            // when the pair was queued.
            const ProjectInvitation invitation = _descriptor.invitationStore().find(entry.first);
            if (!invitation.isReplied()) {
                _replying = false;
                continue;
            }
            attempt = reply(invitation, entry.second);
        } catch (const NotFoundException&) {
            _replying = false;
            continue;
        }

        // Both callbacks must clear _replying before they call tryBackLog, whose loop would
        // otherwise not run and leave the backlog standing.
        _watchers.watch(
            attempt,
            [this, entry] {
                // One peer that has taken the answer is enough, so the pairs for the invitation's
                // other peers go too.
                removeInvitation(entry.first);
                _replying = false;
                tryBackLog();
            },
            [this, entry](const Exception& e) {
                _backedOff.append(entry);
                emit invitationReplyFailure(entry.first, entry.second, e.message());
                LOG_NOTICE("Invitation reply failed. We try again later.", e.message());
                _replying = false;
                tryBackLog();
            });
        return;
    }
}

// Failures known beforehand are reported through the future rather than thrown, so that
// tryBackLog's failure callback parks the pair just as it does after a failed request.
QFuture<void> ProjectInvitationReply::reply(const ProjectInvitation& invitation, const PeerKey& peer)
{
    const Promise<void> attempt;
    const QFuture<void> future = attempt.future();
    if (!_hub.isConnectedTo(peer)) {
        attempt.setException(failureWith(QStringLiteral("Not connected to %1").arg(peer.toTag())));
        return future;
    }
    if (!invitation.isReplied()) {
        attempt.setException(failureWith(QStringLiteral("Invitation is not replied")));
        return future;
    }
    if (!_hub.peerImplements(peer, SynchronizationService::name(), SynchronizationService::identifiers())) {
        attempt.setException(failureWith(QStringLiteral("Peer doesn't support sync service")));
        return future;
    }

    // The hash is made from both peers' keys and the project uuid. Copies of it travel to the
    // later stages, which check the peer's proof against it and send its hash again with their own
    // requests.
    const NetworkUuidHash hash(_hub.peerKey(), peer, _descriptor.projectUuid());
    _watchers.watch(
        _hub.send<SynchronizationService::ProveUuid>(peer, ProveUuidRequest(hash.hashForSend())),
        [this, attempt, invitation, peer, hash](const ProveUuidResponse& proof) {
            onProof(attempt, invitation, peer, hash, proof.uuidHash());
        },
        [attempt](const Exception& e) { attempt.setException(failureWith(e.message())); });
    return future;
}

void ProjectInvitationReply::onProof(Promise<void> attempt, const ProjectInvitation& invitation, const PeerKey& peer,
                                     const NetworkUuidHash& hash, const QByteArray& proof)
{
    // The member record is sent only after this check, so a peer that fails to prove the project
    // uuid does not receive it.
    if (!hash.validHashForReceive(proof)) {
        attempt.setException(failureWith(QStringLiteral("Invalid network uuid hash. Remote is probably not in project.")));
        return;
    }
    const InvitationReply answer(hash.hashForSend(), invitation.aclMember(), {});
    _watchers.watch(
        _hub.send<SynchronizationService::PushInvitationReply>(peer, answer),
        [this, attempt, invitation, peer, hash](const InvitationReplyResponse& response) {
            onAnswer(attempt, invitation, peer, hash, response);
        },
        [attempt](const Exception& e) { attempt.setException(failureWith(QStringLiteral("From peer:") + e.message())); });
}

void ProjectInvitationReply::onAnswer(Promise<void> attempt, const ProjectInvitation& invitation, const PeerKey& peer,
                                      const NetworkUuidHash& hash, const InvitationReplyResponse& answer)
{
    // The peer knows the answer now; a rejected or ended membership joins
    // nothing.
    if (invitation.isRejected() || invitation.isTerminated()) {
        attempt.setResult();
        return;
    }
    try {
        const AccessControlListMember member = invitation.aclMember();
        const PublicKey invitationPublicKey = member.invitationPublicKey().toPublicKey();
        const PrivateKey& device = _hub.privateKey();
        // Decrypting the invitation key is passed as a callable, which leaves it to read whether
        // to run it. The lambda refers to locals, so it must not be kept beyond this block.
        const InvitationReplyResponse::Outcome outcome =
            answer.read(_hub.peerKey(), invitationPublicKey,
                        [&member, &device] { return member.decryptInvitationKey(device); });
        if (outcome.kickedMember) {
            // The list that shows this device out: the invitation takes
            // that record, and the answer counts as delivered.
            const ProjectInvitation renewed(*outcome.kickedMember, invitation.realmPeerKey(), device, std::nullopt);
            _descriptor.receivedInvitation(renewed, std::nullopt);
            attempt.setResult();
            return;
        }
        // Copied out because outcome ends with this block, while the head state arrives later.
        const JoinKit kit = outcome.kit;
        // A failed head state is not given a text of its own: the watcher
        // goes, with it the last hold on the attempt, which then fails as an
        // abandoned promise does.
        _watchers.watch(
            _hub.send<SynchronizationService::GetHeadState>(peer, HeadStateRequest(hash.hashForSend())),
            [this, attempt, kit](const HeadState& state) { onHeadState(attempt, kit, state); }, [] {});
    } catch (const RuntimeException& e) {
        attempt.setException(failureWith(e.message()));
    }
}

void ProjectInvitationReply::onHeadState(Promise<void> attempt, const JoinKit& kit, const HeadState& state)
{
    const AccessControlListMember terminated = state.terminatedMember();
    if (terminated != AccessControlListMember()) {
        attempt.setException(failureWith(
            terminated.isKicked() ? QStringLiteral("Invitation is not valid anymore because it's removed from the project.")
                                  : QStringLiteral("Invitation is terminated.")));
        return;
    }
    QFuture<void> joined;
    try {
        // Joining can fail by throwing or through the future. Both fail the attempt, but only a
        // failing future also leaves and removes the project.
        joined = _descriptor.receivedJoinKit(kit, state.deviceHeads());
    } catch (const RuntimeException& e) {
        attempt.setException(failureWith(e.message()));
        return;
    }
    _watchers.watch(
        joined, [attempt] { attempt.setResult(); },
        [this, attempt](const Exception& e) {
            attempt.setException(e);
            // A project this device cannot open after joining it is left.
            _descriptor.leaveAndRemoveProject();
        });
}

// Forgets the waiting pairs, peers and leases, but does not stop an attempt in flight. The key is
// read again after each erase, so it must not refer into these containers; tryBackLog passes the
// one in its callback's own copy of the pair.
void ProjectInvitationReply::removeInvitation(const PublicKey& invitationPublicKey)
{
    const auto named = [&invitationPublicKey](const Entry& entry) { return entry.first == invitationPublicKey; };
    _backLog.erase(std::remove_if(_backLog.begin(), _backLog.end(), named), _backLog.end());
    _backedOff.erase(std::remove_if(_backedOff.begin(), _backedOff.end(), named), _backedOff.end());
    _invitationPeers.erase(invitationPublicKey);
    // Releases the leases.
    _leases.erase(invitationPublicKey);
}

// The timer is single-shot, so it is tryBackLog that starts it again if retries fail. With an
// attempt in flight, the pairs simply wait in the backlog.
void ProjectInvitationReply::enqueueBackoff()
{
    LOG_VERBOSE("Retrying backed off invitation replies.", _backoffTimer.interval());
    _backLog.append(_backedOff);
    _backedOff.clear();
    tryBackLog();
}

void ProjectInvitationReply::enqueueBackoffForPeer(const PeerKey& peerKey)
{
    if (peerKey == _hub.peerKey())
        return;
    bool moved = false;
    for (auto it = _backedOff.begin(); it != _backedOff.end();) {
        // erase returns the next position, so only the other branch steps on. For peer A, the list
        // (I, A), (J, B), (K, A) keeps (J, B) and hands over the other two in order.
        if (it->second == peerKey) {
            _backLog.append(*it);
            it = _backedOff.erase(it);
            moved = true;
        } else {
            ++it;
        }
    }
    // With nothing moved, tryBackLog is not called: on an empty backlog with parked pairs it would
    // double the interval and restart the timer without having retried anything.
    if (!moved)
        return;
    LOG_VERBOSE("Retrying backed off invitation replies for peer.", peerKey.toTag());
    tryBackLog();
}

void ProjectInvitationReply::resetBackoff()
{
    _backoffTimer.setInterval(resetBackoffMs);
}

// An interval above half the maximum becomes the maximum itself, and from there further failures
// no longer lengthen the wait.
void ProjectInvitationReply::extendBackoff()
{
    _backoffTimer.setInterval(std::min(_backoffTimer.interval() * 2, maximumBackoffMs));
}
