// Hands a project descriptor the join kits a peer could send. The descriptor
// is this device's, made from an invitation to a project of a second device
// (memory content stores, the metadata store in a scratch directory); each
// input changes the second device's real kit and delivers it with
// receivedJoinKit. The parts of the input, in order:
//   0  a whole kit in its wire form (delivered as well when it decodes)
//   1  the list bytes: "R" and raw bytes replace them, otherwise each
//      three-byte group (offset high, offset low, value) patches the real list
//   2  the metadata key, 3 the content key ("-" for none); empty keeps them
//   4  extension entries separated by 0x1f: "E:" name 0x1e value 0x1e flag
//      makes an Extension record, anything else is taken as raw bytes
//   5  a HeadState payload whose device heads come with the kit
// A kit may be refused, never crash or hang. A refused kit leaves the state
// as it was; an accepted one ends in Joining, after which the descriptor is
// moved to Kicked, so that later kits also replace open stores. The kit never
// writes this device's own head, and unsupportedFormat comes only before a
// refusal.
#include "Pylvan/Access/JoinKit.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QThreadPool>

namespace {

using FuzzSupport::check;

class NoRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override
    {
        return std::nullopt;
    }
};

const PrivateKey& deviceKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('d');
    return key;
}

const PrivateKey& inviterKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('i');
    return key;
}

// One device: its hub, store factory and settings.
struct Device {
    explicit Device(const PrivateKey& key) : hub(key, map) {}

    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::RecordingHub hub;
    StoreFactory factory{*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, hub.peerKey(),
                         std::make_shared<StoragePolicy>(0)};
    Settings::FromMap settings{{}};
    NoRealms realms;
    PylvanEventLog eventLog;
};

struct World {
    Device inviter{inviterKey()};
    Device device{deviceKey()};
    std::unique_ptr<ProjectDescriptor> project;
    std::unique_ptr<ProjectDescriptor> descriptor;
    JoinKit kit;
    bool formatAnnounced = false;

    World()
    {
        const QString root = FuzzFiles::freshDirectory("projectJoinKits");
        const QDir projects(QDir(root).filePath("projects"));
        projects.mkpath(".");
        const QString cleanup = QDir(root).filePath("storeCleaner");
        project = std::make_unique<ProjectDescriptor>("fuzz", "", projects.filePath("inviter"), cleanup,
                                                      inviter.factory, QJsonObject{{"type", "Memory"}}, inviter.hub,
                                                      projects, inviter.settings, inviter.realms,
                                                      StreamChunker::smallChunks(), std::nullopt, inviter.eventLog);
        AccessControl list = project->project()->accessControl();
        const AccessControlListMember invited = list.deviceInvitation(
            "inviter", "fuzz", AccessControlListRole::Participant, deviceKey().publicKey(), inviterKey());
        const ProjectVersionPtr head = project->project()->headVersion();
        project->project()->merge(project->project()->updateVersionAccessControl(head, list));
        kit = project->project()->createJoinKit(AccessControlListRole::Participant);

        const ProjectInvitation invitation(invited, PeerKey(inviterKey().publicKey()), deviceKey(), std::nullopt);
        descriptor = std::make_unique<ProjectDescriptor>(invitation, projects.filePath("device"), cleanup,
                                                         device.factory, QJsonObject{{"type", "Memory"}}, device.hub,
                                                         projects, device.settings, device.realms, device.eventLog);
        QObject::connect(descriptor.get(), &ProjectDescriptor::unsupportedFormat,
                         [this](const QString&) { formatAnnounced = true; });
    }
};

World& world()
{
    static World* instance = new World();
    return *instance;
}

void deliver(const JoinKit& kit, const Set<DeviceHead>& heads)
{
    World& w = world();
    ProjectDescriptor& descriptor = *w.descriptor;
    const ProjectDescriptor::State before = descriptor.state();
    w.formatAnnounced = false;
    bool accepted = false;
    try {
        QFuture<void> loaded = descriptor.receivedJoinKit(kit, heads);
        accepted = true;
        for (int i = 0; i < 1000 && !loaded.isFinished(); ++i)
            QCoreApplication::processEvents();
        check(loaded.isFinished(), "The store of an accepted kit never finished loading");
    } catch (const Exception&) {
    }
    QCoreApplication::processEvents();
    check(!(accepted && w.formatAnnounced), "unsupportedFormat before a kit that was accepted");
    check(descriptor.deviceHead(deviceKey().publicKey()) == DeviceHead(), "A join kit wrote this device's own head");
    if (!accepted) {
        check(descriptor.state() == before, "A refused kit changed the state");
        return;
    }
    check(descriptor.state() == ProjectDescriptor::Joining, "An accepted kit did not end in Joining");
    check(bool(descriptor.store()), "An accepted kit left no store");
    descriptor.updateState(ProjectDescriptor::Kicked);
}

QByteArray patched(const QByteArray& base, const QByteArray& edits)
{
    if (edits.startsWith('R'))
        return edits.mid(1);
    QByteArray bytes = base;
    for (int i = 0; i + 2 < edits.size() && !bytes.isEmpty(); i += 3) {
        const int offset = ((quint8(edits.at(i)) << 8) | quint8(edits.at(i + 1))) % bytes.size();
        bytes[offset] = edits.at(i + 2);
    }
    return bytes;
}

Set<QByteArray> extensionsOf(const QByteArray& part)
{
    Set<QByteArray> entries;
    for (const QByteArray& entry : part.split('\x1f')) {
        if (entry.startsWith("E:")) {
            const QList<QByteArray> fields = entry.mid(2).split('\x1e');
            const QString name = QString::fromUtf8(fields.value(0));
            const quint8 mandatory = fields.size() > 2 && !fields.at(2).isEmpty() ? quint8(fields.at(2).at(0)) : 0;
            entries.insert(ModelToBix::convert(Extension(name, fields.value(1), mandatory), true));
        } else {
            entries.insert(entry);
        }
    }
    return entries;
}

void writeSeeds(const QString& directory)
{
    const QByteArray chunking = JoinKit::chunkingExtension("RollingHash:SmallChunks");
    const auto extension = [](const QByteArray& name, const QByteArray& value, char flag) {
        return "E:" + name + '\x1e' + value + '\x1e' + QByteArray(1, flag);
    };
    const QList<QPair<QString, QList<QByteArray>>> seeds{
        {"plain", {{}, {}, {}, {}, JoinKit::dataVersionExtension(1)}},
        {"chunking", {{}, {}, {}, {}, JoinKit::dataVersionExtension(1) + '\x1f' + chunking}},
        {"version2", {{}, {}, {}, {}, extension("DataVersion", "2", 1)}},
        {"versionText", {{}, {}, {}, {}, extension("DataVersion", "x", 0)}},
        {"unknown", {{}, {}, {}, {}, extension("SomethingNew", "x", 1) + '\x1f' + extension("Later", "y", 0)}},
        {"badChunker", {{}, {}, {}, {}, extension("ContentChunkingAlgorithm", "{\"type\": 7}", 1)}},
        {"noContentKey", {{}, {}, {}, "-", JoinKit::dataVersionExtension(1)}},
        {"listPatch", {{}, QByteArray("\x00\x10\xff\x00\x40\x00", 6), {}, {}, {}}},
        {"shortKey", {{}, {}, QByteArray(31, 'k'), {}, {}}},
    };
    for (const auto& seed : seeds)
        FuzzFiles::writeFile(QDir(directory).filePath(seed.first), FuzzFiles::join(seed.second));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::startHubWorld();
    if (const char* seeds = std::getenv("PYLVAN_FUZZ_WRITE_SEEDS")) {
        writeSeeds(QString::fromLocal8Bit(seeds));
        std::exit(0);
    }
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 6);
    World& w = world();

    Set<DeviceHead> heads = w.project->deviceHeads();
    if (parts.size() > 5) {
        try {
            heads.unite(RPC::Payload<HeadState>::decode(parts.at(5)).deviceHeads());
        } catch (const Exception&) {
        }
    }
    if (!parts.at(0).isEmpty()) {
        try {
            deliver(RPC::Payload<JoinKit>::decode(parts.at(0)), heads);
        } catch (const Exception&) {
        }
    }

    JoinKit kit = w.kit;
    if (parts.size() > 1)
        kit.accessControl(patched(kit.accessControl(), parts.at(1)));
    if (parts.size() > 2 && !parts.at(2).isEmpty())
        kit.metadataKey(parts.at(2));
    if (parts.size() > 3 && !parts.at(3).isEmpty())
        kit.contentKey(parts.at(3) == "-" ? QByteArray() : parts.at(3));
    if (parts.size() > 4 && !parts.at(4).isEmpty())
        kit.extensions(extensionsOf(parts.at(4)));
    deliver(kit, heads);
    return 0;
}
