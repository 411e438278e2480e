// Feeds a realm what its server and its cached files can hold. The first
// byte picks the way in, the rest is the payload:
//   0  the cached "address_book.json" (both loads)
//   1  the answer to "RealmService::GetAddressBookV2", through a realm's
//      fetch, which stores it in the realm's directory
//   2  the answers to "RealmService::UpdateUserKey", "RemoveGuestUser",
//      "InviteDevice" and a guest invitation
// An address book is refused cleanly (a parse error, a key that does not
// decode, a bound) or reads to a book that writes back and reads back
// equal; a refused fetch keeps the old book and its file; every request's
// future finishes.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Realm/AddressBook.h"
#include "Pylvan/Realm/AddressBookClient.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/GuestInvitationClient.h"
#include "Pylvan/Realm/Realm.h"
#include "Pylvan/Realm/SystemTimer.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Serialization/Serialization.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;
using Realm::AddressBook;
using Format = Realm::AddressBook::Format;

// Time that never moves: no wait ever runs out while an input is handled.
class StillClock : public Realm::Clock {
public:
    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(1893456000000, Qt::UTC); }
    // Only now() stands still; a timer made here is an ordinary SystemTimer.
    Realm::Timer* makeTimer(QObject* parent) override { return new Realm::SystemTimer(parent); }
};

// Holds the exact texts of the refusals the loader may give; the first is compared as a prefix
// because details follow it. A message reworded in the loader must be changed here as well, or a
// proper refusal is reported as a failure.
bool expectedRefusal(const QString& message)
{
    return message.startsWith(QLatin1String("Failed to parse address book: "))
           || message == QLatin1String("Invalid size byte array for public key")
           || message == QLatin1String("Too many entries in address book")
           || message == QLatin1String("Too many device keys in address book entry")
           || message == QLatin1String("Address book file is too large");
}

// The book an answer gives, or none when the realm must refuse it.
std::optional<AddressBook> bookOfAnswer(const QByteArray& answer)
{
    // Predicts independently what the realm should make of an answer. An answer of exactly the
    // maximum size is still read, one byte more is refused before any parsing.
    if (answer.size() > Realm::Constants::maxAddressBookBytes)
        return std::nullopt;
    try {
        return AddressBook::fromJson(Serialization::For<QJsonObject>::decode(answer));
    } catch (const Exception&) {
        return std::nullopt;
    }
}

// The book, written in the format it was read in and read again, is the same.
void checkRoundTrip(const AddressBook& book, Format format)
{
    // Checks two ways back: from the JSON object in memory, then from its compact text, which also
    // catches values that change when printed and parsed.
    const QJsonObject written = book.toJson(format);
    check(AddressBook::fromJson(written) == book, "the book does not read back from its JSON form");
    const QByteArray text = QJsonDocument(written).toJson(QJsonDocument::Compact);
    check(AddressBook::fromJson(QJsonDocument::fromJson(text).object()) == book,
          "the book does not read back from its JSON text");
}

// Finds the format to write a book back in. Text that is not a JSON object, such as a bare array
// or broken JSON, counts as V1, and V1 is also the fallback handed to the version reader.
Format formatOf(const QByteArray& document)
{
    const QJsonDocument parsed = QJsonDocument::fromJson(document);
    return parsed.isObject() ? AddressBook::fromJson(parsed.object().value("version"), Format::V1) : Format::V1;
}

QByteArray entry(const char* name, const QJsonArray& keys, const char* userKey)
{
    return QJsonDocument(QJsonObject{{"name", name},
                                     {"email", QString(name) + "@example.org"},
                                     {"company", "Acme"},
                                     {"description", "staff"},
                                     {"keys", keys},
                                     {"user_public_key", userKey},
                                     {"is_guest", false},
                                     {"is_registered", true}})
        .toJson(QJsonDocument::Compact);
}

// Fixed keys are used so that the key material is the same on each run.
void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    const PrivateKey user = fixedKey('\x11');
    const Realm::DeviceKey device(fixedKey('\x12'), user);
    const QString userKey = user.publicKey().encodeBase64();
    // The second entry has just a name and the guest flag, so this seed also covers entries with
    // fields left out.
    const QJsonObject v2{{"version", 2},
                         {"entries", QJsonArray{QJsonDocument::fromJson(entry("ann", {device.toJson()},
                                                                              userKey.toLatin1().constData()))
                                                    .object(),
                                                QJsonObject{{"name", "guest"}, {"is_guest", true}}}}};
    // The user key "bad" is deliberately not a usable key.
    const QJsonArray v1{QJsonDocument::fromJson(entry("bob", {device.peerKey().encodeBase64()}, "bad")).object()};
    auto seed = [&](const char* name, char way, const QByteArray& payload) {
        // The count-and-fill constructor turns way 0 into a real zero byte, where a string literal
        // would end at it.
        FuzzFiles::writeFile(dir.filePath(name), QByteArray(1, way) + payload);
    };
    seed("file-v2", 0, QJsonDocument(v2).toJson());
    seed("file-array", 0, QJsonDocument(v1).toJson());
    seed("file-v3", 0, QJsonDocument(QJsonObject{{"version", 3}, {"entries", v1}}).toJson(QJsonDocument::Compact));
    seed("answer-v2", 1, QJsonDocument(v2).toJson(QJsonDocument::Compact));
    seed("answer-v1", 1, QJsonDocument(QJsonObject{{"version", 1}, {"entries", v1}}).toJson(QJsonDocument::Compact));
    seed("answer-array", 1, "[]");
    seed("answers", 2, "{\"ok\":true}");
    // JSON cut off in the middle, to lead all four requests of otherAnswers down the refusal path.
    seed("answers-bad", 2, "{\"ok\":");
}

// Holds two realms on one hub: realm has no directory and serves otherAnswers, stored has one and
// serves fetchAnswer. The object lives across inputs, so a book taken by stored is still there for
// the next one.
struct World {
    // Initialisation follows the order of the member declarations, not this list: keys, pool, map,
    // hub and clock must be declared before realm, which uses them.
    World()
        : map(pool), hub(key, map),
          realm(hub, QJsonObject{{"config", QJsonObject{{"peer_key", realmKey.publicKey().encodeBase64()}}},
                                 {"user", QJsonObject{{"name", "fuzz"}}}},
                nullptr, clock)
    {
        // Lists the realm's peer among the hub's connections with no connection object behind it;
        // requests end up in hub.sent, where answerAll finds them.
        hub.connections.insert(realmKey.publicKey(), nullptr);
        const QString path = FuzzFiles::freshDirectory(QStringLiteral("realm"));
        stored = std::make_unique<Realm::Realm>(
            hub, path,
            QJsonObject{{"config", QJsonObject{{"peer_key", realmKey.publicKey().encodeBase64()}}},
                        {"user", QJsonObject{{"name", "fuzz"}}}},
            nullptr, clock);
        // Must name the file the stored realm itself writes, as fetchAnswer reads it to see what a
        // fetch did to the disk.
        bookPath = QDir(path).filePath(QStringLiteral("address_book.json"));
    }

    // Answers every request sent so far with the payload.
    void answerAll(const QByteArray& payload)
    {
        // The promise is moved out and its entry removed before it is answered, because succeed
        // may run code that sends again and changes the queue. Requests added that way get the
        // same payload in a later turn of the loop.
        while (!hub.sent.empty()) {
            std::unique_ptr<RPC::PromiseBase> promise = std::move(hub.sent.front().promise);
            hub.sent.pop_front();
            promise->succeed(payload);
        }
    }
    // Tests the condition before each turn, so finished work costs no events. The limit of 1000
    // turns makes work that never completes fail the check instead of hanging the run.
    void drain(const std::function<bool()>& done)
    {
        for (int i = 0; i < 1000 && !done(); ++i) {
            QCoreApplication::processEvents();
            // Deferred deletions have to be sent explicitly here, outside a running event loop;
            // otherwise an object released by deleteLater would stay, and a wait for its
            // disappearance would run out.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        check(done(), "the realm did not finish handling the input");
    }

    const PrivateKey key = fixedKey('\x7f');
    const PrivateKey realmKey = fixedKey('\x01');
    QThreadPool pool;
    RPC::Protocol::Map map;
    FuzzSupport::RecordingHub hub;
    StillClock clock;
    Realm::Realm realm;
    std::unique_ptr<Realm::Realm> stored;
    QString bookPath;
};

// Runs one file through both loads. Only RuntimeException is caught, so a refusal of another type
// ends the run. After a refusal the non-throwing load must give an empty book; otherwise both
// loads must agree, and the book must survive create and another load.
void cachedFile(const QByteArray& payload)
{
    const QString path = QDir(FuzzFiles::freshDirectory(QStringLiteral("file"))).filePath("address_book.json");
    FuzzFiles::writeFile(path, payload);
    std::optional<AddressBook> book;
    try {
        book = AddressBook::load(path);
    } catch (const RuntimeException& e) {
        check(expectedRefusal(e.message()), "an unexpected refusal");
        check(AddressBook::load(path, std::nothrow).size() == 0, "the non-throwing load kept a refused book");
        return;
    }
    check(AddressBook::load(path, std::nothrow) == *book, "the two loads disagree");
    const Format format = formatOf(payload);
    checkRoundTrip(*book, format);
    // The path is the same for each input, so create has to replace what an earlier one wrote.
    const QString again = QDir(FuzzFiles::scratch()).filePath("again.json");
    check(AddressBook::create(again, book->toJson(format)) == *book, "create did not return the book written");
    check(AddressBook::load(again) == *book, "the written file does not read back");
}

void fetchAnswer(World& world, const QByteArray& payload)
{
    // Book and file are recorded first because earlier inputs may have filled them; a refusal is
    // judged against this state, not against an empty book.
    const AddressBook before = world.stored->addressBook();
    const QByteArray fileBefore = FuzzFiles::readFile(world.bookPath);
    world.stored->fetchAddressBook();
    // Checked without running events: the fetch is expected to send its request before it returns.
    // It also shows that no request was left over from an earlier input.
    check(world.hub.sent.size() == 1, "the fetch sent other than one request");
    check(world.hub.sent.front().procedureId
              == QByteArray::fromHex("687ac82a4789b7efaa2f0fa637b2344a"),
          "the fetch called another procedure");
    world.answerAll(payload);
    // The fetch hands back no future here, so its end is seen by the client, a child of the realm,
    // being gone. This covers taken and refused answers alike.
    world.drain([&] { return !world.stored->findChild<Realm::AddressBookClient*>(); });
    const std::optional<AddressBook> expected = bookOfAnswer(payload);
    const AddressBook after = world.stored->addressBook();
    if (!expected) {
        // A refusal must leave both the book in memory and the bytes on disk as they were;
        // checking one would miss a change to the other.
        check(after == before, "a refused answer changed the book");
        check(FuzzFiles::readFile(world.bookPath) == fileBefore, "a refused answer changed the file");
        return;
    }
    check(after == *expected, "the stored book is not the answer's");
    check(AddressBook::load(world.bookPath) == after, "the stored file does not read back");
    checkRoundTrip(after, formatOf(payload));
}

// Has four requests pending together and gives each the same payload, so one input tries four
// readers of an answer.
void otherAnswers(World& world, const QByteArray& payload)
{
    static const UnencryptedInvitation invitation(AccessControlListMember(), QByteArray(64, 'k'));
    const QFuture<QJsonObject> key =
        world.realm.updateUserKey(Realm::UserKey(QByteArray(80, 'u'), world.key.publicKey()), std::nullopt);
    const QFuture<QJsonObject> removal = world.realm.removeGuestUser(QStringLiteral("g@example.org"));
    const QFuture<void> device = world.realm.inviteDevice(QStringLiteral("digest"));
    const QFuture<void> guest = world.realm.guestInvitationClient().inviteGuestUser(
        QStringLiteral("g"), QStringLiteral("g@example.org"), QString(), QString(), invitation);
    // Unlike the address book fetch, events may run before the requests are counted. The 4 must
    // match the number of calls above, and it relies on the queue being empty at the start, which
    // answerAll ensures for each input.
    world.drain([&] { return world.hub.sent.size() == 4; });
    world.answerAll(payload);
    world.drain([&] { return key.isFinished() && removal.isFinished() && device.isFinished() && guest.isFinished(); });
    // The two void futures carry no value, so finishing is all that is asked of them.
    for (const QFuture<QJsonObject>& future : {key, removal}) {
        if (future.isCanceled())
            continue;
        check(future.resultCount() == 1, "a JSON answer finished without a result");
        // One direction only: {"ok": must not be taken, while a well-formed object may still be
        // refused, which shows as a cancelled future and is skipped above.
        check(QJsonDocument::fromJson(payload).isObject(), "an answer that is no object was taken");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Comes before the hub world because a run that only writes seeds exits here.
    FuzzFiles::initialize(writeSeeds);
    FuzzSupport::startHubWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Built on the first non-empty input, by which time LLVMFuzzerInitialize has started the hub
    // world, and then kept for the later ones.
    static World world;
    const QByteArray payload(reinterpret_cast<const char*>(data) + 1, int(size) - 1);
    switch (data[0] % 3) {
    case 0:
        cachedFile(payload);
        break;
    case 1:
        fetchAnswer(world, payload);
        break;
    default:
        otherAnswers(world, payload);
        break;
    }
    return 0;
}
