// Hands the head exchange the head states a peer could send: each part of
// the input is read as a HeadState payload and given to processHeadState of
// the peer head of an Active project (the peer a member) and of a Joining one
// (the peer the inviting device), as it came and with its heads signed again
// by the peer, so that the head log and the rating see valid heads too. A
// head state may be refused, never crash; this device's own head is never
// taken from a peer, and peers() never names this device.
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Pylvan/Sync/PeerHead.h"
#include "Pylvan/Sync/ProjectSyncer.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/MemoryProjectWorld.h"
#include "fuzz/Support/RecordingHub.h"

#include <QCoreApplication>
#include <QDir>

#include <memory>

namespace {

using FuzzSupport::check;

// Made on the first call and kept, so the device admitted to the project, the remote of the active
// side and the signer of its resigned heads are one identity.
const PrivateKey& peerHeadFuzzPeerKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('p');
    return key;
}

// The invitation is addressed to this key, and the joining project, its hub and its store factory
// are built with it. They have to agree, or the joiner would answer for another device.
const PrivateKey& peerHeadFuzzJoinerKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('j');
    return key;
}

// One project and its syncer with a peer head for one remote.
struct PeerHeadFuzzSide {
    // Members are built in the order of their declaration, not of this list: the syncer takes the
    // content downloader, and the head takes the syncer and its meta downloader. Moving a field
    // would hand out an object that is not built yet.
    PeerHeadFuzzSide(ProjectDescriptor& descriptor, RPC::Hub& hub, PylvanEventLog& eventLog, const Settings& settings,
                     const PeerKey& remote)
        : contentDownloader(hub)
        , syncer(descriptor, hub, contentDownloader, eventLog, settings)
        , head(remote, descriptor, hub, eventLog, syncer.metaDownloader(), syncer)
    {
    }
    ContentDownloader contentDownloader;
    ProjectSyncer syncer;
    PeerHead head;
};

struct PeerHeadFuzzWorld : FuzzSupport::MemoryProjectWorld<> {
    PeerHeadFuzzWorld() : MemoryProjectWorld("peerHeadStates")
    {
        const QSharedPointer<Project> project = descriptor->project();
        // The list is changed here and reaches the project only with the merge of a new version
        // below.
        AccessControl list = project->accessControl();
        const AccessControlListMember peerInvited =
            list.deviceInvitation("fuzz", "fuzz", AccessControlListRole::Participant,
                                  peerHeadFuzzPeerKey().publicKey(), FuzzSupport::worldDeviceKey());
        // The peer's acceptance is signed and merged at once. The joiner's has to come from its
        // own descriptor, so that one really goes through the steps of joining.
        check(list.merge(peerInvited.accept(peerHeadFuzzPeerKey())), "the peer was not admitted");
        const AccessControlListMember joinerInvited =
            list.deviceInvitation("fuzz", "fuzz", AccessControlListRole::Participant,
                                  peerHeadFuzzJoinerKey().publicKey(), FuzzSupport::worldDeviceKey());
        project->merge(project->updateVersionAccessControl(project->headVersion(), list));

        // The invited device, Joining with the kit and this device's heads.
        const QString root = FuzzFiles::freshDirectory(QStringLiteral("peerHeadStatesJoiner"));
        QDir(root).mkpath("projects");
        joiner = std::make_unique<ProjectDescriptor>(
            ProjectInvitation(joinerInvited, PeerKey(FuzzSupport::fixedKey('r').publicKey()), peerHeadFuzzJoinerKey(),
                              std::nullopt),
            QDir(root).filePath("projects/p"), QDir(root).filePath("storeCleaner"), joinerFactory,
            QJsonObject{{"type", "Memory"}}, joinerHub, QDir(QDir(root).filePath("projects")), settings, realms,
            eventLog);
        check(joiner->acceptAllInvitations(), "the invitation was not accepted");
        // The joiner's answer exists only in its own descriptor so far. It is carried over into
        // the project's current list and merged before the kit for that device is created.
        AccessControl answered = project->accessControl();
        check(answered.merge(joiner->invitations().begin()->aclMember()), "the answer was not merged");
        project->merge(project->updateVersionAccessControl(project->headVersion(), answered));
        QFuture<void> joined =
            joiner->receivedJoinKit(project->createJoinKit(peerHeadFuzzJoinerKey().publicKey()), descriptor->deviceHeads());
        // Events keep running during the wait, since blocking on the future would hold up work
        // posted to this thread.
        while (!joined.isFinished())
            QCoreApplication::processEvents();
        check(joiner->state() == ProjectDescriptor::Joining, "the invited device is not joining");

        // Both sides are built last, when the two projects have reached the states that the heads
        // are to be tested in. Each head gets the device at the other end as its remote.
        active = std::make_unique<PeerHeadFuzzSide>(*descriptor, hub, eventLog, settings,
                                                    PeerKey(peerHeadFuzzPeerKey().publicKey()));
        joining = std::make_unique<PeerHeadFuzzSide>(*joiner, joinerHub, eventLog, settings,
                                                     PeerKey(FuzzSupport::worldDeviceKey().publicKey()));
    }

    // Both hubs use the one protocol map but have different keys, which is how the final checks
    // tell this device from the peer on each side.
    FuzzSupport::RecordingHub joinerHub{peerHeadFuzzJoinerKey(), map};
    StoreFactory joinerFactory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}},
                               peerHeadFuzzJoinerKey().publicKey(), std::make_shared<StoragePolicy>(0)};
    // Held by pointer because the invitation it needs is only made in the constructor's body. The
    // sides refer to it and so are declared after it.
    std::unique_ptr<ProjectDescriptor> joiner;
    std::unique_ptr<PeerHeadFuzzSide> active;
    std::unique_ptr<PeerHeadFuzzSide> joining;
};

// The world is never deleted and lives through all inputs, so heads taken from one input are still
// there for the next.
PeerHeadFuzzWorld& peerHeadFuzzWorld()
{
    static PeerHeadFuzzWorld* instance = new PeerHeadFuzzWorld();
    return *instance;
}

void peerHeadFuzzProcess(PeerHead& head, const HeadState& state)
{
    // Only an Exception counts as a refusal. Anything else that is thrown gets out and ends the
    // run.
    try {
        head.processHeadState(state);
    } catch (const Exception&) {
    }
}

// The state with every head signed again by the key.
HeadState peerHeadFuzzResigned(const HeadState& state, const PrivateKey& key)
{
    Set<DeviceHead> heads;
    for (const DeviceHead& head : state.deviceHeads()) {
        // Heads a little over the limit are kept so that the refusal of too many ids is reached
        // with a good signature. With a limit of 10, a head of 20 ids would be signed and one of
        // 21 left out.
        if (head.versionIds().size() > 2 * ProjectDescriptor::maxRemoteHeadVersionIds)
            continue;
        // Each new head belongs to the key's device, so a state with heads of three devices turns
        // into rival heads of one.
        heads.insert(DeviceHead::construct(key, head.versionIds()));
    }
    HeadState resigned = state;
    resigned.deviceHeads(heads);
    return resigned;
}

void peerHeadFuzzSeeds(const QString& directory)
{
    const DeviceHead peerHead = DeviceHead::construct(peerHeadFuzzPeerKey(), {QByteArray(32, 'a')});
    const DeviceHead third = DeviceHead::construct(FuzzSupport::fixedKey('t'), {QByteArray(32, 'b')});
    // This head is the device's own for the active side but the remote's for the joining side, so
    // one seed reaches both cases. The second part of the seed has no heads at all.
    const DeviceHead own = DeviceHead::construct(FuzzSupport::worldDeviceKey(), {QByteArray(32, 'c')});
    const HeadState state(QByteArray(32, 'h'), {peerHead, third, own}, AccessControlListMember(), {});
    FuzzFiles::writeFile(QDir(directory).filePath("heads"),
                         FuzzFiles::join({RPC::Payload<HeadState>::encode(state),
                                          RPC::Payload<HeadState>::encode(HeadState(QByteArray(32, 'h'), {}, {}, {}))}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(peerHeadFuzzSeeds);
    // The hub world is started before the project world is built. Building that here keeps its
    // cost out of the first input.
    FuzzSupport::startHubWorld();
    (void)peerHeadFuzzWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PeerHeadFuzzWorld& world = peerHeadFuzzWorld();
    // The parts run in order against the same two heads, so a later part meets what an earlier one
    // left behind.
    for (const QByteArray& part : FuzzFiles::split(data, size, 4)) {
        HeadState state;
        try {
            state = RPC::Payload<HeadState>::decode(part);
        } catch (const Exception&) {
            continue;
        }
        peerHeadFuzzProcess(world.active->head, state);
        peerHeadFuzzProcess(world.joining->head, state);
        peerHeadFuzzProcess(world.active->head, peerHeadFuzzResigned(state, peerHeadFuzzPeerKey()));
        peerHeadFuzzProcess(world.joining->head, peerHeadFuzzResigned(state, FuzzSupport::worldDeviceKey()));
    }
    // Nobody answers the calls the heads make. Their records would pile up over the inputs, as the
    // hubs outlive each one.
    world.hub.clearSent();
    world.joinerHub.clearSent();
    FuzzSupport::drainWorld();
    const std::pair<ProjectDescriptor*, PeerKey> sides[] = {{world.descriptor.get(), world.hub.peerKey()},
                                                            {world.joiner.get(), world.joinerHub.peerKey()}};
    for (const auto& [descriptor, self] : sides) {
        // peers() may refuse with a RuntimeException. The check of the own head below is made all
        // the same.
        try {
            check(!descriptor->peers().contains(self), "peers() names this device");
        } catch (const RuntimeException&) {
        }
        // An empty head means that none is known, which is fine. Any other has to carry this
        // device's id.
        const DeviceHead own = descriptor->deviceHead(self);
        check(own == DeviceHead() || own.deviceId() == self.encode(), "a peer's head was taken as this device's");
    }
    return 0;
}
