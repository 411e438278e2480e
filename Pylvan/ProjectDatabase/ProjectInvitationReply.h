#pragma once

#include "Pylvan/Access/InvitationReplyResponse.h"
#include "Pylvan/Access/JoinKit.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Watcher.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <map>
#include <vector>

class ProjectDescriptor;

namespace RPC {
class Hub;
}

// Delivers this device's answers to the invitations of one project to a
// device that holds the project: the inviting device, the persistent peers
// of the project's realm, and any device that passed the invitation on. For
// an accepted invitation it also brings back what joining needs, the join
// kit and that device's heads, and hands them to the project descriptor.
//
// One per project, a child of its ProjectDescriptor, on the main thread. The
// descriptor's invitation store is the only record: the constructor learns
// every stored invitation, so an answer still stored after a restart is
// delivered again, and every attempt reads its invitation from the store
// afresh. For each invitation it keeps the peers that may take the answer
// and a lease on each (the hub keeps them connected), and queues one entry
// (invitation, peer) per peer once the invitation is answered.
//
// Entries are tried one at a time, oldest first. An attempt, to one peer:
// "ProveUuid" (the peer shows it knows the project), "PushInvitationReply"
// with the answered member record and, for an accepted invitation,
// "GetHeadState"; then ProjectDescriptor::receivedJoinKit. One peer that
// takes the answer is enough: the invitation is forgotten, its other entries
// dropped and its leases released. A failed entry is backed off and retried
// when its peer connects, or when the back-off timer fires: 1 s after the
// first failure, doubling to at most 30 minutes, and back to the start once
// nothing is left to deliver. Every failure emits invitationReplyFailure.
class ProjectInvitationReply : public QObject {
    Q_OBJECT
public:
    // (invitation public key, peer)
    using Entry = QPair<PublicKey, PeerKey>;

    // The back-off interval after a reset; the first wait after a failure is
    // twice as long.
    static constexpr int resetBackoffMs = 500;
    static constexpr int maximumBackoffMs = 30 * 60 * 1000;

    // Learns every invitation the descriptor's store holds (its uuid, realm
    // and store must be set); the first attempt starts from here.
    ProjectInvitationReply(ProjectDescriptor& descriptor, RPC::Hub& hub, QObject* parent);
    ~ProjectInvitationReply() override;

    // The invitation (already stored) came from that peer: the peer may take
    // its answer too. Leases the peer and queues an entry for it unless one
    // is queued; an entry of it that is backed off is retried at once.
    void receivedInvitation(const PeerKey& peer, const PublicKey& invitationPublicKey);

    // The state, for the descriptor's callers and tests.
    QList<Entry> backLog() const { return _backLog; }
    QList<Entry> backedOff() const { return _backedOff; }
    bool isReplying() const { return _replying; }
    Set<PeerKey> peersOf(const PublicKey& invitationPublicKey) const;

signals:
    // One attempt to deliver the answer of invPubKey to peerKey failed.
    void invitationReplyFailure(const PublicKey& invPubKey, const PeerKey& peerKey, const QString& message);

public slots:
    // The invitation was stored, updated or removed.
    void invitationChanged(const PublicKey& invitationPublicKey);
    // The back-off timer fired: every backed-off entry is queued again.
    void enqueueBackoff();
    // A peer connected: its backed-off entries are queued again.
    void enqueueBackoffForPeer(const PeerKey& peerKey);

private:
    // Starts the next attempt unless one is in flight.
    void tryBackLog();
    // One attempt: finishes when the peer took the answer (and, for an
    // accepted invitation, joining with its kit is done), else fails with
    // the reason.
    QFuture<void> reply(const ProjectInvitation& invitation, const PeerKey& peer);
    void onProof(Promise<void> attempt, const ProjectInvitation& invitation, const PeerKey& peer,
                 const NetworkUuidHash& hash, const QByteArray& proof);
    void onAnswer(Promise<void> attempt, const ProjectInvitation& invitation, const PeerKey& peer,
                  const NetworkUuidHash& hash, const InvitationReplyResponse& answer);
    void onHeadState(Promise<void> attempt, const JoinKit& kit, const HeadState& state);
    // Forgets the invitation's entries, peers and leases.
    void removeInvitation(const PublicKey& invitationPublicKey);
    void resetBackoff();
    void extendBackoff();

    ProjectDescriptor& _descriptor;
    RPC::Hub& _hub;
    Watcher::Bag<ProjectInvitationReply> _watchers{this};
    QTimer _backoffTimer{this};
    std::map<PublicKey, Set<PeerKey>> _invitationPeers;
    std::map<PublicKey, std::vector<Packet::Lease>> _leases;
    QList<Entry> _backLog;
    QList<Entry> _backedOff;
    bool _replying = false;
};
