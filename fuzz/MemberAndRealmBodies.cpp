// Sends arbitrary JSON bodies to POST /projects/:id/members (a project in a
// realm and one outside any) and PUT /realm/register, through the project
// and realm routers over a real project database and certificate database,
// with a realm database double that answers guest invitations and
// registrations as the input says. Input: the first byte chooses the route
// and how the realm answers; then either the raw body, or the parts of a
// body the target assembles (a role, a key of any length, an e-mail or a
// certificate built from the input, possibly a valid signed one with bytes
// flipped). Every request must be answered with a valid status once the
// realm answered; a refused invitation leaves the project's heads as they
// were, an accepted one adds exactly one member; a refused registration
// starts none; nothing may crash or leak.
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/CommandServer/ProjectRouter.h"
#include "Pylvan/CommandServer/RealmRouter.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/Utilities.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <memory>

namespace {

using FuzzSupport::check;
using namespace HTTP;

// Answers what the routes hand the realm: guest invitations and
// registrations wait until the target finishes them.
class Realms : public Realm::DatabaseInterface {
public:
    explicit Realms(const PeerKey& key) : _realm(key) { _realm.setCurrentUserName(QStringLiteral("Fuzz Admin")); }

    // Knows exactly one realm. Any other key gives nullopt, so a route that looks up a foreign
    // realm key meets an unknown realm.
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey& peerKey) const override
    {
        if (peerKey == _realm.peerKey())
            return std::ref(_realm);
        return std::nullopt;
    }
    // Each call parks a fresh, unfinished promise and returns its future at once. The route's
    // response can then only go on when answer() finishes that promise.
    QFuture<void> inviteGuestUser(Realm::Realm&, const QString&, const QString&, const QString&, const QString&,
                                  const UnencryptedInvitation&) override
    {
        guests.append(Promise<void>());
        return guests.last().future();
    }
    QFuture<std::reference_wrapper<Realm::Realm>> registerAtRealmAsPersistentPeer(const PeerKey& key) override
    {
        // Counted before the duplicate check, so a call refused as already running counts too. The
        // target compares this number before and after a request to see whether the route got as
        // far as the realm.
        ++registrationCalls;
        // One registration per key at a time: a second call for a waiting key fails at once and
        // leaves the first alone. Once answer() has cleared the map, the same key can register
        // again.
        if (registrations.count(key))
            return failure<std::reference_wrapper<Realm::Realm>>(
                QStringLiteral("There is already a registration running for this realm."));
        const Promise<std::reference_wrapper<Realm::Realm>> promise;
        // The map holds a copy of the promise while the caller gets a future from the local one.
        // This relies on copies sharing one state, since answer() finishes only the copy in the
        // map.
        registrations.emplace(key, promise);
        return promise.future();
    }
    // Finishes everything waiting: successes or failures.
    void answer(bool succeed)
    {
        for (const Promise<void>& guest : guests) {
            if (succeed)
                guest.setResult();
            else
                guest.setException(RuntimeException(QStringLiteral("Realm refused"), {}, HERE));
        }
        guests.clear();
        for (const auto& running : registrations) {
            if (succeed)
                running.second.setResult(std::ref(_realm));
            else
                running.second.setException(RuntimeException(QStringLiteral("Failed to connect to Realm"), {}, HERE));
        }
        registrations.clear();
    }
    // Ends the target's first pump: true as soon as a route has handed the realm something, when
    // further waiting could not make the response ready.
    bool waiting() const { return !guests.isEmpty() || !registrations.empty(); }

    Realm::Realm& theRealm() { return _realm; }
    QList<Promise<void>> guests;
    std::map<PeerKey, Promise<std::reference_wrapper<Realm::Realm>>> registrations;
    int registrationCalls = 0;

private:
    // Handed out by the const look-up, as a database hands out its realms.
    mutable Realm::Realm _realm;
};

const PrivateKey& deviceKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('d');
    return key;
}

// Both the realm's peer key and the signer of validCertificate(), so an unaltered certificate
// matches the realm that the double knows.
const PrivateKey& serverKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('r');
    return key;
}

// A certificate of the realm server, signed by it, as Bix with its type
// identifier.
QByteArray validCertificate()
{
    // Built once and signed with a fixed creation time, so every input alters the same base
    // certificate.
    static const QByteArray bytes = [] {
        PeerCertificate certificate(serverKey().publicKey().encode(), QStringLiteral("realm"), QString(),
                                    QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), QByteArray("protocols"),
                                    Set<QString>{QStringLiteral("tcp://192.0.2.1:1")}, {}, QByteArray());
        certificate.sign(serverKey());
        return ModelToBix::convert(certificate, true);
    }();
    return bytes;
}

// Runs events until done() holds or the time is up, and does not tell which; callers check the
// condition again afterwards. done() is tested first, so a response that is ready at once costs no
// waiting.
void pump(const std::function<bool()>& done, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Everything the requests act on, kept from one input to the next. Order matters: the database and
// the dispatcher refer to members above them, so they are declared later and torn down first.
struct World {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::RecordingHub hub{deviceKey(), map};
    Settings::FromMap settings{{{QStringLiteral("DefaultContentStore"), QStringLiteral("Memory")}}};
    StatisticsCollector statistics{settings, false};
    PylvanEventLog eventLog;
    Realms realms{PeerKey(serverKey().publicKey())};
    CertificateDatabase certificates;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<Dispatcher> dispatcher;
    // Not owned: both point at descriptors handed out by the database and must not be used once it
    // is reset.
    ProjectDescriptor* inRealm = nullptr;
    ProjectDescriptor* outside = nullptr;

    World()
    {
        // Alternates between members0 and members1, so a new World never starts in the directory
        // its predecessor used.
        static int generation = 0;
        const QString dir = FuzzFiles::freshDirectory(QStringLiteral("members%1").arg(generation++ % 2));
        database = std::make_unique<ProjectDatabase>(hub, eventLog, QDir(dir), settings, statistics, realms, nullptr);
        bool loaded = false;
        // Connected before load(), so the signal is caught even if it is emitted during that call.
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&loaded] { loaded = true; });
        database->load();
        pump([&loaded] { return loaded; }, 60000);
        check(loaded, "the projects did not load");
        // Gets the very realm object that the look-up in Realms returns, while the second project
        // gets none. That difference is what the routes' two project cases exercise.
        inRealm = &database->createProject(QStringLiteral("realm project"), QString(), QString(),
                                           std::ref(realms.theRealm()), std::nullopt);
        outside = &database->createProject(QStringLiteral("plain project"), QString(), QString(), std::nullopt,
                                           std::nullopt);
        dispatcher = std::make_unique<Dispatcher>();
        dispatcher->insert(QStringLiteral("projects"),
                           std::make_unique<CommandServer::ProjectRouter>(*database, eventLog, realms));
        dispatcher->insert(QStringLiteral("realm"),
                           std::make_unique<CommandServer::RealmRouter>(realms, certificates));
    }
    // Waiting promises are finished first, while the routers that asked for them still exist. The
    // dispatcher goes before the database its project router refers to, and deferred deletions are
    // carried out after each step, while the hub, settings and realms are still alive.
    ~World()
    {
        realms.answer(false);
        dispatcher.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        database.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

World* world = nullptr;

// A set, so two states compare equal whatever order the head versions are listed in.
QSet<QByteArray> heads(const Project& project)
{
    QSet<QByteArray> ids;
    for (const ProjectVersionPtr& version : project.headVersions())
        ids.insert(version->versionId());
    return ids;
}

// A body from the input's parts: byte 0 picks the role (or none), byte 1 the
// key length (or an e-mail); the rest fills the key, then the texts.
QByteArray memberBody(const QByteArray& input)
{
    static const QStringList roles{"Uninvited", "Facilitator", "Observer", "Participant", "Administrator",
                                   "administrator", "Reader", ""};
    QJsonObject body;
    // Missing bytes count as 0, so an empty input still gives a body: role "Uninvited" and an
    // empty key.
    const quint8 roleByte = input.size() > 0 ? quint8(input[0]) : 0;
    const quint8 keyByte = input.size() > 1 ? quint8(input[1]) : 0;
    const QByteArray rest = input.mid(2);
    // Remainders 0 to 7 pick a role and 8 leaves the field out. For example, byte 2 gives
    // "Observer", and byte 17 gives 17 % 9 = 8, so no role at all.
    if (roleByte % 9 != 8)
        body.insert(QStringLiteral("role"), roles[roleByte % 9 % roles.size()]);
    // The top bit chooses a guest by e-mail over a device key. The texts come from fixed windows:
    // bytes 0 to 39 are the e-mail, 40 to 59 the name if 0x40 is set, and the remainder the
    // company if 0x20 is set. Byte 0xe0 asks for all three.
    if (keyByte & 0x80) {
        body.insert(QStringLiteral("email"), QString::fromUtf8(rest.left(40)));
        if (keyByte & 0x40)
            body.insert(QStringLiteral("name"), QString::fromUtf8(rest.mid(40, 20)));
        if (keyByte & 0x20)
            body.insert(QStringLiteral("company"), QString::fromUtf8(rest.mid(60)));
    } else {
        // Asks for 0 to 47 bytes, so keys that are too short and too long both occur. The key is
        // shorter still when the input runs out.
        body.insert(QStringLiteral("key"), toBase64Url(rest.left(keyByte % 48)));
    }
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// A registration body: byte 0 the key length, byte 1 whether the certificate
// is the valid one with the rest's bytes flipped into it or the rest itself.
QByteArray registrationBody(const QByteArray& input)
{
    const quint8 keyByte = input.size() > 0 ? quint8(input[0]) : 0;
    const quint8 certificateByte = input.size() > 1 ? quint8(input[1]) : 0;
    const QByteArray rest = input.mid(2);
    const int keyLength = keyByte % 48;
    QByteArray key = rest.left(keyLength);
    // The realm's real key replaces the one cut from the input, but the length still decides where
    // the certificate bytes start: 0x80 is 128, and 128 % 48 = 32, so the first 32 bytes are
    // skipped.
    if (keyByte & 0x80)
        key = serverKey().publicKey().encode();
    QByteArray certificate = rest.mid(keyLength);
    if (certificateByte & 1) {
        QByteArray valid = validCertificate();
        // Reads the bytes as pairs of position and new value: 05 ff writes ff at position 5. A
        // position is one byte, so only the first 256 bytes can be altered. An odd last byte is
        // ignored, and with no pairs the certificate stays valid.
        for (int i = 0; i + 1 < certificate.size(); i += 2)
            valid[quint8(certificate[i]) % valid.size()] = certificate[i + 1];
        // Here certificate still holds the pairs, and their total length decides the cut: ten
        // bytes make five changes and then keep the first ten bytes. The modulus keeps the length
        // between 0 and the whole certificate.
        certificate = (certificateByte & 2) ? valid.left(certificate.size() % (valid.size() + 1)) : valid;
    }
    QJsonObject body{{QStringLiteral("realm_key"), toBase64Url(key)}};
    if (!(certificateByte & 4))
        body.insert(QStringLiteral("peer_certificate"), toBase64Url(certificate));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

void writeSeeds(const QString& directory)
{
    const QByteArray key = deviceKey().publicKey().encode();
    FuzzFiles::writeFile(QDir(directory).filePath("raw-device"),
                         QByteArray(1, '\0') + QByteArray(R"({"role": "Observer", "key": ")") + toBase64Url(key).toUtf8() + "\"}");
    // Mode 1 builds a body for the realm project, role byte 2 is "Observer" and 0xe0 asks for all
    // texts. The address has 17 characters, so 23 spaces fill its window of 40 and the name starts
    // where memberBody() reads it.
    FuzzFiles::writeFile(QDir(directory).filePath("built-guest"),
                         QByteArray("\x01\x02\xe0", 3) + "guest@example.org" + QByteArray(23, ' ') + "Guest name");
    // Role byte 3 is "Participant" and 0x20 asks for a key of 32 bytes.
    FuzzFiles::writeFile(QDir(directory).filePath("built-device"),
                         QByteArray("\x01\x03\x20", 3) + FuzzSupport::fixedKey('x').publicKey().encode());
    FuzzFiles::writeFile(QDir(directory).filePath("raw-register"),
                         "\x02" + QByteArray(R"({"realm_key": ")") +
                             serverKey().publicKey().encodeBase64().toUtf8() + R"(", "peer_certificate": ")" +
                             toBase64Url(validCertificate()).toUtf8() + "\"}");
    FuzzFiles::writeFile(QDir(directory).filePath("built-register"), QByteArray("\x13\x80\x01", 3));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // must be static and not locals.
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    // Needs the application object above, because its constructor processes events until the
    // projects are loaded.
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const quint8 mode = quint8(input[0]);
    const QByteArray rest = input.mid(1);
    // Taken from the same byte as the route, yet each route can meet both answers: 0x00 and 0x14
    // both give route 0, the first refused by the realm and the second accepted.
    const bool succeed = mode & 0x10;

    QByteArray target;
    QByteArray body;
    ProjectDescriptor* project = nullptr;
    switch (mode % 5) {
    case 0:
        project = world->inRealm;
        body = rest;
        break;
    case 1:
        project = world->inRealm;
        body = memberBody(rest);
        break;
    case 2:
        body = rest;
        break;
    case 3:
        body = registrationBody(rest);
        break;
    default:
        project = world->outside;
        body = memberBody(rest);
        break;
    }
    target = project ? "/projects/" + toBase64Url(project->projectUuid()).toUtf8() + "/members"
                     : QByteArray("/realm/register");
    // Holding the pointer keeps this project object alive through the request, so the states
    // before and after are read from the same object.
    const QSharedPointer<Project> loaded = project ? project->project() : QSharedPointer<Project>();
    const QSet<QByteArray> before = loaded ? heads(*loaded) : QSet<QByteArray>();
    // Members accepted for earlier inputs are still there, so the checks compare with this count
    // and not with a fixed number.
    const int membersBefore = loaded ? loaded->accessControl().members().size() : 0;
    const int registrationsBefore = world->realms.registrationCalls;

    // The request reads its body from this device, which is declared outside the block so that it
    // outlives the response.
    QBuffer device;
    device.setData(body);
    device.open(QIODevice::ReadOnly);
    const QUrl url = QUrl::fromEncoded("http://h" + target);
    {
        qunique_ptr<Response> response = world->dispatcher->dispatch(
            Request(project ? Method::POST : Method::PUT, url, Path(url), Headers(), QHostAddress::LocalHost, device));
        check(response != nullptr, "no response");
        Response* pending = response.get();
        // Two phases: wait until the route has either answered by itself or asked the realm, let
        // the realm answer, then wait for the response. A body refused outright is ready in the
        // first phase, and answer() then finds nothing to finish.
        pump([pending] { return pending->isReady() || world->realms.waiting(); }, 10000);
        world->realms.answer(succeed);
        pump([pending] { return pending->isReady(); }, 10000);
        check(response->isReady(), "response not ready");
        const int status = response->status().code();
        check(status >= 200 && status < 600, "invalid status");
        if (loaded) {
            const int members = loaded->accessControl().members().size();
            // 201 must mean exactly one more member. Any other status except 500 must leave both
            // the heads and the member count as they were; after a 500 neither is compared.
            if (status == 201)
                check(members == membersBefore + 1, "an invitation answered 201 without one new member");
            else if (status != 500)
                check(heads(*loaded) == before && members == membersBefore, "a refused invitation changed the heads");
            check(project != world->outside || status != 201, "an invitation into a project outside any realm");
        } else {
            // The counter also includes calls the realm double refuses, so a 400 must come from
            // the route itself, before it asks the realm.
            if (status == 400)
                check(world->realms.registrationCalls == registrationsBefore, "a refused registration started");
            if (status == 200)
                check(world->certificates.size() > 0, "a registration without a stored certificate");
        }
    }
    // No event loop is running, so objects given to deleteLater() go only when this is asked for;
    // otherwise they would pile up from input to input.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Lists that grow without end make every merge slower: start afresh.
    if (world->inRealm->project() && world->inRealm->project()->accessControl().members().size() > 48) {
        // Happens from 49 members on. Only the realm project is measured, since a 201 for the
        // other one already fails a check. The old World is torn down completely before the new
        // one is built.
        delete world;
        world = new World;
    }
    return 0;
}
