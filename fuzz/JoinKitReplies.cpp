// Reads arbitrary input as what a peer sends around an invitation reply: the
// first part as the wire form of an InvitationReplyResponse, read for a fixed
// invitee (its device key and invitation key), the second as the wire form
// of an InvitationReply and of a PushInvitationRequest, the third as a set
// of join-kit entries and extension entries. Decoding may only refuse with
// Exception, reading an answer and a kit's format only with
// RuntimeException. A kit that an answer yields is valid; a kit's format is
// data version 1 with a usable chunker; an entry found for the invitee is
// the tail of an entry that starts with its key.
//
// The fourth and fifth parts drive a project's invitation reply through one
// delivery to the inviting device, which answers every call the reply makes:
// the fourth part's first byte chooses the answers (see Drive), its rest
// holds the answer's entries, separated by 0x1f, each either raw or, by its
// first byte, made from the invitee's real keys and records ('J' an entry
// for its invitation key followed by the rest, 'K' the real kit sealed to
// it, 'S' a stripped-list entry followed by the rest, 'T' the real list
// that shows it kicked, 'A' one it is active in); the fifth part is the wire
// form of the head state, when chosen. Whatever the answers, the delivery
// ends, as a success or as a failure with a message, and nothing escapes
// into the event loop.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes answers, replies and entries of real
// kits sealed to the fixed invitation key to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "fuzz/Support/SeededKey.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/InvitationReply.h"
#include "Pylvan/Access/InvitationReplyResponse.h"
#include "Pylvan/Access/PushInvitationRequest.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Pylvan/ProjectDatabase/ProjectInvitationReply.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonObject>
#include <QThread>
#include <QThreadPool>

namespace {

using FuzzSupport::check;

const PrivateKey& device()
{
    static const PrivateKey key = FuzzSupport::seededKey('d');
    return key;
}

const PrivateKey& invitationKey()
{
    static const PrivateKey key = FuzzSupport::seededKey('i');
    return key;
}

void checkFormat(const JoinKit& kit)
{
    try {
        const JoinKit::Format format = kit.format();
        check(format.dataVersion == 1, "a data version above the maximum was accepted");
        check(!format.contentChunker.configuration().isEmpty(), "a chunker without configuration");
    } catch (const RuntimeException&) {
    }
}

template <typename T>
std::optional<T> decode(const QByteArray& bytes)
{
    try {
        const T record = RPC::Payload<T>::decode(bytes);
        check(RPC::Payload<T>::decode(RPC::Payload<T>::encode(record)) == record, "a record does not read back");
        return record;
    } catch (const Exception&) {
        return std::nullopt;
    }
}

void checkAnswer(const QByteArray& bytes)
{
    const std::optional<InvitationReplyResponse> response = decode<InvitationReplyResponse>(bytes);
    if (!response)
        return;
    checkFormat(response->joinKit());
    try {
        const InvitationReplyResponse::Outcome outcome = response->read(device().publicKey(), invitationKey());
        if (!outcome.kickedMember) {
            check(outcome.kit.isValid(), "an answer yielded an invalid kit");
            checkFormat(outcome.kit);
        }
    } catch (const RuntimeException&) {
    }
}

void checkEntries(const QByteArray& bytes)
{
    Set<QByteArray> entries;
    for (const QByteArray& entry : bytes.split('\x1f'))
        entries.insert(entry);
    const QByteArray found = JoinKit::fromExtensions(entries, invitationKey().publicKey());
    if (!found.isEmpty()) {
        check(entries.contains(JoinKit::entryPrefix + invitationKey().publicKey().encode() + found),
              "a found entry is not in the set");
        try {
            checkFormat(JoinKit::open(found, invitationKey(), invitationKey().publicKey()));
        } catch (const RuntimeException&) {
        }
    }
    JoinKit kit;
    kit.extensions(entries);
    checkFormat(kit);
}

class NoRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override
    {
        return std::nullopt;
    }
};

const PrivateKey& inviterKey()
{
    static const PrivateKey key = FuzzSupport::seededKey('o');
    return key;
}

JoinKit kitFor(const AccessControl& list)
{
    return JoinKit(ProjectVersionObject(), list.serialize(), ProjectVersionInfo("Project", "", {}, QByteArray(64, 'r')),
                   QByteArray(32, 'c'), QByteArray(32, 'm'),
                   {JoinKit::dataVersionExtension(1), JoinKit::chunkingExtension("RollingHash:SmallChunks")});
}

// The invitee with its project directory, its invitation from the inviting
// device, and the real records an answer may carry.
struct ReplyWorld {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::RecordingHub hub{device(), map};
    StoreFactory factory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, device().publicKey(),
                         std::make_shared<StoragePolicy>(0)};
    Settings::FromMap settings{{}};
    NoRealms realms;
    PylvanEventLog eventLog;
    PeerKey inviter{inviterKey().publicKey()};
    std::optional<ProjectInvitation> accepted;
    std::optional<ProjectInvitation> rejected;
    PublicKey invitationPublicKey;
    QByteArray uuid;
    QByteArray sealedKit;
    JoinKit kit;
    QByteArray kickedList;
    QByteArray activeList;
    HeadState headState;
    HeadState kickedState;
    QStringList failures;

    ReplyWorld()
    {
        AccessControl list(inviterKey());
        const AccessControlListMember member = list.deviceInvitation("inviter", "Project",
                                                                     AccessControlListRole::Participant,
                                                                     device().publicKey(), inviterKey());
        const PeerKey realm(FuzzSupport::seededKey('r').publicKey());
        accepted.emplace(member, realm, device(), std::nullopt);
        accepted->accept();
        rejected.emplace(member, realm, device(), std::nullopt);
        rejected->reject();
        invitationPublicKey = accepted->invitationPublicKey();
        uuid = list.uuid();
        list.merge(accepted->aclMember());
        kit = kitFor(list);
        sealedKit = kit.asEncryptedExtension(invitationPublicKey);
        activeList = InvitationReplyResponse::strippedAclPrefix + list.serialize();
        AccessControl kicked = list;
        kicked.kick(accepted->aclMember(), inviterKey());
        const AccessControlListMember ended = kicked.memberByInvitationPublicKey(invitationPublicKey);
        kickedList = InvitationReplyResponse::strippedAclPrefix + kicked.toStrippedAcl(ended)->serialize();
        const Set<DeviceHead> heads{DeviceHead::construct(inviterKey(), {QByteArray(32, 'v')})};
        const QByteArray hash = NetworkUuidHash::hash(inviter, device().publicKey(), uuid);
        headState = HeadState(hash, heads, AccessControlListMember(), {});
        kickedState = HeadState(hash, heads, ended, {});
        hub.connections.insert(inviter, nullptr);
    }
};

ReplyWorld& replyWorld()
{
    static ReplyWorld* instance = new ReplyWorld();
    return *instance;
}

// Runs queued work, deferred deletions included, and gives the store
// loading on the pool a moment.
void pump()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The answers the inviting device gives, from the fourth part's first byte.
struct Drive {
    explicit Drive(char flags) : bits(static_cast<unsigned char>(flags)) {}
    bool wrongProof() const { return bits & 0x01; }
    bool proofFails() const { return bits & 0x02; }
    bool pushFails() const { return bits & 0x04; }
    bool rawAnswer() const { return bits & 0x08; }
    bool rawHeadState() const { return bits & 0x10; }
    bool headStateFails() const { return bits & 0x20; }
    bool clearKit() const { return bits & 0x40; }
    bool rejects() const { return bits & 0x80; }
    unsigned bits;
};

Set<QByteArray> entriesOf(const QByteArray& text)
{
    ReplyWorld& world = replyWorld();
    Set<QByteArray> entries;
    if (text.isEmpty())
        return entries;
    for (const QByteArray& element : text.split('\x1f')) {
        const QByteArray rest = element.mid(1);
        switch (element.isEmpty() ? '\0' : element.at(0)) {
        case 'J':
            entries.insert(JoinKit::entryPrefix + world.invitationPublicKey.encode() + rest);
            break;
        case 'K':
            entries.insert(world.sealedKit);
            break;
        case 'S':
            entries.insert(InvitationReplyResponse::strippedAclPrefix + rest);
            break;
        case 'T':
            entries.insert(world.kickedList);
            break;
        case 'A':
            entries.insert(world.activeList);
            break;
        default:
            entries.insert(element);
        }
    }
    return entries;
}

template <typename T>
void answerWith(std::unique_ptr<RPC::PromiseBase>& promise, const T& record)
{
    promise->succeed(RPC::Payload<T>::encode(record));
}

// One delivery of the invitee's answer, the inviting device answering each
// call as the input says.
void checkDelivery(const Drive& drive, const QByteArray& entriesText, const QByteArray& rawAnswer,
                   const QByteArray& rawHeadState)
{
    ReplyWorld& world = replyWorld();
    const QString root = FuzzFiles::freshDirectory("joinKitReplies");
    const ProjectInvitation& invitation = drive.rejects() ? *world.rejected : *world.accepted;
    world.failures.clear();
    auto descriptor = std::make_unique<ProjectDescriptor>(
        invitation, QDir(root).filePath("projects/p"), QDir(root).filePath("storeCleaner"), world.factory,
        QJsonObject{{"type", "Memory"}}, world.hub, QDir(QDir(root).filePath("projects")), world.settings,
        world.realms, world.eventLog);
    QObject::connect(descriptor.get(), &ProjectDescriptor::invitationReplyFailure,
                     [&world](const PublicKey&, const PeerKey&, const QString& message) {
                         world.failures.append(message);
                     });
    descriptor->receivedInvitation(invitation, world.inviter);
    ProjectInvitationReply& reply = descriptor->invitationReply();

    const QByteArray forward = NetworkUuidHash::hash(world.inviter, device().publicKey(), world.uuid);
    const Set<QByteArray> entries = entriesOf(entriesText);
    // A few attempts at most: a renewed invitation is told again.
    QDeadlineTimer deadline(5000);
    for (int round = 0; round < 40 && !deadline.hasExpired(); ++round) {
        pump();
        if (world.hub.sent.empty()) {
            if (!reply.isReplying() && reply.backLog().isEmpty())
                break;
            QThread::msleep(1);
            continue;
        }
        FuzzSupport::RecordingHub::Sent call = std::move(world.hub.sent.front());
        world.hub.sent.pop_front();
        check(call.peer == world.inviter, "a call went to a peer that was not named");
        if (call.procedureId == SynchronizationService::ProveUuid::identifierBytes()) {
            if (drive.proofFails())
                call.promise->fail(RuntimeException("Connection was terminated", {}, HERE));
            else
                answerWith(call.promise, ProveUuidResponse(drive.wrongProof() ? QByteArray(32, 'w') : forward));
        } else if (call.procedureId == SynchronizationService::PushInvitationReply::identifierBytes()) {
            if (drive.pushFails())
                call.promise->fail(RuntimeException("Member refused", {}, HERE));
            else if (drive.rawAnswer())
                call.promise->succeed(rawAnswer);
            else
                answerWith(call.promise, InvitationReplyResponse(drive.clearKit() ? world.kit : JoinKit(), forward, entries));
        } else if (call.procedureId == SynchronizationService::GetHeadState::identifierBytes()) {
            if (drive.headStateFails())
                call.promise->fail(RuntimeException("Connection was terminated", {}, HERE));
            else if (drive.rawHeadState())
                call.promise->succeed(rawHeadState);
            else
                answerWith(call.promise, entriesText.contains('T') ? world.kickedState : world.headState);
        }
        // Anything else goes unanswered ("Canceled").
    }
    if (!deadline.hasExpired())
        check(!reply.isReplying() && reply.backLog().isEmpty(), "a delivery did not end");
    for (const QString& message : world.failures)
        check(!message.isEmpty(), "a delivery failed without a message");
    descriptor.reset();
    world.hub.clearSent();
    pump();
}

void writeSeeds(const QString& directory)
{
    AccessControl acl(PrivateKey::random());
    const JoinKit kit(ProjectVersionObject(), acl.serialize(), ProjectVersionInfo("Project", "", {}, QByteArray(64, 'r')),
                      QByteArray(32, 'c'), QByteArray(32, 'm'),
                      {JoinKit::dataVersionExtension(1), JoinKit::chunkingExtension("RollingHash:SmallChunks")});
    const QByteArray sealed = kit.asEncryptedExtension(invitationKey().publicKey());
    const InvitationReplyResponse plain(kit, QByteArray(32, 'h'), {});
    const InvitationReplyResponse entry(JoinKit(), QByteArray(32, 'h'), {sealed});
    const InvitationReplyResponse stripped(JoinKit(), {}, {InvitationReplyResponse::strippedAclPrefix + acl.serialize()});
    const InvitationReply reply(QByteArray(32, 'h'), acl.creator(), {});
    const QByteArray entries = sealed + '\x1f' + JoinKit::dataVersionExtension(2) + '\x1f' +
                               ModelToBix::convert(Extension("Other", "x", 1), true);
    const auto write = [&](const char* name, const InvitationReplyResponse& response) {
        FuzzFiles::writeFile(QDir(directory).filePath(QLatin1String(name)),
                             FuzzFiles::join({RPC::Payload<InvitationReplyResponse>::encode(response),
                                              RPC::Payload<InvitationReply>::encode(reply), entries}));
    };
    write("plain", plain);
    write("sealed", entry);
    write("stripped", stripped);

    // Deliveries: the answers chosen by the first byte, the entries after it.
    const QByteArray state = RPC::Payload<HeadState>::encode(HeadState(QByteArray(32, 'h'), {}, AccessControlListMember(), {}));
    const auto drive = [&](const char* name, char flags, const QByteArray& tokens) {
        FuzzFiles::writeFile(QDir(directory).filePath(QLatin1String(name)),
                             FuzzFiles::join({RPC::Payload<InvitationReplyResponse>::encode(plain),
                                              RPC::Payload<InvitationReply>::encode(reply), entries,
                                              QByteArray(1, flags) + tokens, state}));
    };
    drive("deliverClearKit", 0x40, {});
    drive("deliverSealedKit", 0x00, "K\x1fother");
    drive("deliverShortEntry", 0x00, QByteArray("J") + QByteArray(10, 's'));
    drive("deliverKicked", 0x00, "T");
    drive("deliverActiveList", 0x40, "A\x1fS");
    drive("deliverRawAnswer", 0x08, {});
    drive("deliverRawHeadState", 0x50, {});
    drive("deliverRejected", char(0x80), {});
    drive("deliverWrongProof", 0x01, {});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    (void)device();
    (void)invitationKey();
    (void)replyWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 5);
    checkAnswer(parts.at(0));
    if (parts.size() > 1) {
        (void)decode<InvitationReply>(parts.at(1));
        (void)decode<PushInvitationRequest>(parts.at(1));
    }
    if (parts.size() > 2)
        checkEntries(parts.at(2));
    if (parts.size() > 3 && !parts.at(3).isEmpty())
        checkDelivery(Drive(parts.at(3).at(0)), parts.at(3).mid(1), parts.at(0), parts.value(4));
    return 0;
}
