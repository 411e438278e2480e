#pragma once

// A project of this device, Active with one other member device or Joining
// through that device's invitation, and its syncer over the scripted hub:
// every call the syncer or a peer head makes is kept until the test answers,
// fails or cancels it.

#include "../Download/Support/DownloadTesting.h"
#include "../Project/JoinFixture.h"
#include "SignedRecords.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Model/HeadStateRequest.h"
#include "Pylvan/Sync/PeerHead.h"
#include "Pylvan/Sync/ProjectSyncer.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Model/PylvanNone.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <QCoreApplication>

#include <memory>
#include <vector>

namespace SyncerTesting {

// The scripted hub under this device's key.
class SyncerHub : public DownloadTesting::ScriptedHub {
public:
    explicit SyncerHub(const PrivateKey& key) : _key(key), _peer(key.publicKey()) {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peer; }

    // The indices of the kept calls of the procedure, oldest first.
    std::vector<int> callsOf(const QByteArray& procedureId) const
    {
        std::vector<int> result;
        for (int i = 0; i < sent(); ++i)
            if (procedureOf(i) == procedureId)
                result.push_back(i);
        return result;
    }
    int countOf(const QByteArray& procedureId) const { return int(callsOf(procedureId).size()); }
    int lastOf(const QByteArray& procedureId) const
    {
        const std::vector<int> calls = callsOf(procedureId);
        return calls.empty() ? -1 : calls.back();
    }

private:
    PrivateKey _key;
    PeerKey _peer;
};

inline QByteArray syncerHeadUpdatedId()
{
    return SynchronizationService::HeadUpdated::identifierBytes();
}
inline QByteArray syncerGetHeadStateId()
{
    return SynchronizationService::GetHeadState::identifierBytes();
}
inline QByteArray syncerEstimateId()
{
    return SynchronizationService::EstimateDifference::identifierBytes();
}

class SyncerTest : public DescriptorFixture::JoinTest {
public:
    // Active: this device made the project and admitted the peer device.
    void makeActive(AccessControlListRole peerRole = AccessControlListRole::Participant)
    {
        descriptor = create();
        AccessControl list = descriptor->project()->accessControl();
        admit(list, peerDevice, peerRole);
        publish(*descriptor, list);
        ASSERT_EQ(descriptor->state(), ProjectDescriptor::Active);
    }

    // Joining: the inviter (the peer) invited this device, which accepted
    // and holds the kit and the inviter's heads.
    void makeJoining()
    {
        createInviter();
        descriptor = fromInvitation(invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey())));
        ASSERT_TRUE(descriptor->acceptAllInvitations());
        admitAnswer(*descriptor);
        const JoinKit kit = _inviter->project()->createJoinKit(self());
        deliver(*descriptor, kit, _inviter->deviceHeads());
        ASSERT_EQ(descriptor->state(), ProjectDescriptor::Joining);
    }

    PeerKey peer() const { return descriptor && _inviter ? inviterKey() : PeerKey(peerDevice.publicKey()); }

    // The syncer, made while the peer is not yet reachable, so that it makes
    // no peer head of its own.
    void startSyncer()
    {
        contentDownloader = std::make_unique<ContentDownloader>(hub);
        syncer = std::make_unique<ProjectSyncer>(*descriptor, hub, *contentDownloader, _eventLog, _settings);
    }

    // A fresh peer head for the reachable remote: the syncer's own for a
    // peer of the project (as when it connects), one made by the test for
    // any other device.
    PeerHead& makePeerHead(const PeerKey& remote)
    {
        hub.serve(remote);
        if (descriptor->peers().contains(remote)) {
            syncer->peerDisconnected(remote);
            syncer->peerConnected(remote, QUrl());
            return *syncer->peerHead(remote);
        }
        peerHead = std::make_unique<PeerHead>(remote, *descriptor, hub, _eventLog, syncer->metaDownloader(), *syncer);
        return *peerHead;
    }

    // Records the peer device's head naming the ids, signed at the time.
    void recordPeerHead(const Set<QByteArray>& ids, const QString& time)
    {
        descriptor->updateRemoteHead(TestSupport::headAt(peerDevice, ids, TestSupport::utcAt(time)));
    }

    static void pump()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    // Fails the call and lets its callback run.
    void failCall(int index, const QString& message = QStringLiteral("unreachable"))
    {
        hub.fail(index, message);
        DescriptorFixture::waitUntil([this] { return pumpOnce(); });
    }
    void answerCall(int index, const QByteArray& payload)
    {
        hub.answer(index, payload);
        DescriptorFixture::waitUntil([this] { return pumpOnce(); });
    }
    bool pumpOnce()
    {
        pump();
        return true;
    }

    void TearDown() override
    {
        peerHead.reset();
        syncer.reset();
        contentDownloader.reset();
        pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    PrivateKey peerDevice = PrivateKey::random();
    SyncerHub hub{_hub.privateKey()};
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::unique_ptr<ContentDownloader> contentDownloader;
    std::unique_ptr<ProjectSyncer> syncer;
    std::unique_ptr<PeerHead> peerHead;
};

} // namespace SyncerTesting
