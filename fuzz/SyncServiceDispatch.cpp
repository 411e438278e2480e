// Dispatches random requests of all sixteen synchronization procedures
// through the protocol map that SynchronizationServer::expose filled, as an
// RPC session does, for a member and for an outsider of a loaded project;
// head states pushed with "HeadUpdated" go on to the synchronization client
// and the project's syncer.
//
// Input: byte 0 picks the procedure, byte 1 the remote and whether the right
// network hash of the project is put in front of the payload, the rest is
// the payload. Nothing may crash or hang: a request fails in dispatch or its
// future finishes.
#include "Pylvan/Project/Project.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationClient.h"
#include "Pylvan/Sync/SynchronizationServer.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThreadPool>

#include <iterator>
#include <memory>
#include <vector>

namespace {

using FuzzSupport::check;

class SyncDispatchFuzzRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override { return std::nullopt; }
};

// A caller that only names its device.
class SyncDispatchFuzzConnection : public RPC::Connection {
public:
    explicit SyncDispatchFuzzConnection(const PeerKey& peer) : _peer(peer) {}
    const PeerKey& peerKey() const override { return _peer; }
    RPC::Connection* resolve() override { return this; }
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return QUrl(); }

private:
    PeerKey _peer;
};

const PrivateKey& syncDispatchFuzzDeviceKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('s');
    return key;
}

struct SyncDispatchFuzzWorld {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::RecordingHub hub{syncDispatchFuzzDeviceKey(), map};
    Settings::FromMap settings{{{QStringLiteral("DefaultContentStore"), QStringLiteral("Memory")}}};
    StatisticsCollector statistics{settings, false};
    PylvanEventLog eventLog;
    SyncDispatchFuzzRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<SynchronizationClient> client;
    std::unique_ptr<SynchronizationServer> server;
    ProjectDescriptor* project = nullptr;
    PeerKey member;
    PeerKey outsider;
    std::vector<QByteArray> identifiers;

    SyncDispatchFuzzWorld()
    {
        const QString dir = FuzzFiles::freshDirectory(QStringLiteral("syncServiceDispatch"));
        database = std::make_unique<ProjectDatabase>(hub, eventLog, QDir(dir), settings, statistics, realms, nullptr);
        client = std::make_unique<SynchronizationClient>(*database, hub, settings, eventLog);
        server = std::make_unique<SynchronizationServer>(syncDispatchFuzzDeviceKey(), *database, eventLog, statistics,
                                                         *client);
        server->expose(map);
        bool loaded = false;
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&loaded] { loaded = true; });
        database->load();
        FuzzSupport::pumpUntil([&loaded] { return loaded; }, 60000);
        check(loaded, "the projects did not load");
        project = &database->createProject(QStringLiteral("served"), QString(), QString(), std::nullopt, std::nullopt);
        const QSharedPointer<Project> loadedProject = project->project();
        check(bool(loadedProject), "the project did not load");

        const PrivateKey memberKey = FuzzSupport::fixedKey('m');
        member = PeerKey(memberKey.publicKey());
        outsider = PeerKey(FuzzSupport::fixedKey('o').publicKey());
        AccessControl list = loadedProject->accessControl();
        const AccessControlListMember invited = list.deviceInvitation(
            "user", "project", AccessControlListRole::Participant, memberKey.publicKey(), syncDispatchFuzzDeviceKey());
        check(list.merge(invited.accept(memberKey)), "the member was not admitted");
        loadedProject->merge(loadedProject->updateVersionAccessControl(loadedProject->headVersion(), list));
        FuzzSupport::pumpUntil([] { return false; }, 200);

        for (const RPC::ProcedureId& id : SynchronizationService2::identifiers())
            identifiers.push_back(RPC::toByteArray(id));
        check(identifiers.size() == 16, "not sixteen procedures");
    }
};

SyncDispatchFuzzWorld& syncDispatchFuzzWorld()
{
    static SyncDispatchFuzzWorld* world = new SyncDispatchFuzzWorld();
    return *world;
}

// The six store procedures, which refuse outsiders before decoding.
bool syncDispatchFuzzStoreProcedure(const QByteArray& identifier)
{
    using namespace SynchronizationProcedures;
    for (const QByteArray& store :
         {ListKeys::identifierBytes(), EstimateDifference::identifierBytes(), ListKeysByPrefix::identifierBytes(),
          GetValues::identifierBytes(), GetValue::identifierBytes(), DeltaIterate::identifierBytes()})
        if (identifier == store)
            return true;
    return false;
}

void syncDispatchFuzzSeeds(const QString& directory)
{
    SyncDispatchFuzzWorld& w = syncDispatchFuzzWorld();
    for (std::size_t i = 0; i < w.identifiers.size(); ++i) {
        QByteArray seed;
        seed.append(char(i));
        seed.append(char(2));
        seed.append(QByteArray(8, '\0'));
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("procedure-%1").arg(i)), seed);
        // The project's hash as a record's first field (header 0, 32 bytes),
        // for the member and the outsider.
        for (const char flags : {char(2), char(3)}) {
            QByteArray named;
            named.append(char(i));
            named.append(flags);
            named.append(QByteArray("\x00\x20", 2));
            named.append(QByteArray("\x00\x10metadata\x08metadata", 19));
            FuzzFiles::writeFile(
                QDir(directory).filePath(QStringLiteral("named-%1-%2").arg(i).arg(int(flags))), named);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::startHubWorld();
    FuzzFiles::initialize(syncDispatchFuzzSeeds);
    (void)syncDispatchFuzzWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    SyncDispatchFuzzWorld& w = syncDispatchFuzzWorld();
    const QByteArray identifier = w.identifiers[data[0] % w.identifiers.size()];
    const unsigned flags = data[1];
    const PeerKey remote = flags & 1 ? w.outsider : w.member;
    QByteArray payload(reinterpret_cast<const char*>(data + 2), int(size - 2));
    if (flags & 2) {
        // A record request whose first field is the project's network hash:
        // its field header kept from the input, its bytes the right ones.
        const QByteArray hash = NetworkUuidHash::hash(remote, w.server->ownKey(), w.project->projectUuid());
        payload = payload.left(2) + hash + payload.mid(2);
    }
    SyncDispatchFuzzConnection connection(remote);
    QFuture<QByteArray> answer;
    try {
        answer = w.map.dispatch(identifier, connection, payload);
    } catch (const Exception&) {
        w.hub.clearSent();
        return 0;
    }
    // The store procedures answer an outsider from the project's name alone,
    // at once on this thread.
    if (remote == w.outsider && syncDispatchFuzzStoreProcedure(identifier))
        check(answer.isFinished(), "an outsider's store request went on past its project's name");
    FuzzSupport::pumpUntil([&answer] { return answer.isFinished(); }, 30000);
    check(answer.isFinished(), "a request did not finish");
    w.pool.waitForDone();
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    w.hub.clearSent();
    return 0;
}
