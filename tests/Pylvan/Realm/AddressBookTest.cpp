/*
 * Checks how an address book is read from JSON, kept in a file and searched. Format 1 holds device
 * keys as plain texts and loses their signatures; format 2 holds them as objects and keeps them.
 * Creating a book reads the JSON first and writes the file only if that succeeds, and loading
 * comes in a throwing form and one that logs and gives an empty book. The file tests share a
 * fixture with a fresh folder, and the search tests share a book whose entries differ in ways that
 * expose a loose match.
 */
#include "Pylvan/Realm/AddressBook.h"
#include "Pylvan/Realm/Constants.h"

#include "Support/RealmTesting.h"

#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Logging/NotFoundException.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace AddressBookTestLocal {

namespace {

using Realm::AddressBook;
using Realm::DeviceKey;
using Format = Realm::AddressBook::Format;
using Entry = Realm::AddressBook::Entry;
using RealmTesting::newPeer;
using RealmTesting::signedDevice;
using TestSupport::readFile;
using TestSupport::thrownMessage;
using TestSupport::writeFile;

// The refusal for a device key that does not decode, be it too short or of the JSON type that the
// other format uses.
const QString badKey = QStringLiteral("Invalid size byte array for public key");
const QString noMatch = QStringLiteral("No element was found that matched the predicate.");

// A QJsonDocument needs an array or an object at its root. A value of another type turns into an
// empty object here, so the rows below pass only those two.
QByteArray compact(const QJsonValue& value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

struct AddressBookFile : ::testing::Test {
    QString path() const { return QDir(dir.path()).filePath("address_book.json"); }
    // The book the file holds, or the message the throwing load gives.
    std::pair<std::optional<AddressBook>, QString> read(const QByteArray& content)
    {
        writeFile(path(), content);
        // Stays empty when the load throws, which is how the pair tells a failure from a book that
        // was read.
        std::optional<AddressBook> book;
        const QString message = thrownMessage([&] { book = AddressBook::load(path()); });
        return {book, book ? QString() : message};
    }

    QTemporaryDir dir;
};

// Which format a document is read in shows in how its device keys are
// expected: texts (format 1, unsigned keys) or objects (format 2, signed).
TEST_F(AddressBookFile, TheFormatComesFromTheVersionNumberOneOrTwoElseFormatOne)
{
    const DeviceKey device = signedDevice();
    // Only the peer key goes into the text, so the signatures are gone before the book is even
    // written.
    const QJsonValue asText = device.peerKey().encodeBase64();
    const QJsonValue asObject = device.toJson();
    auto entries = [](const QJsonValue& key) {
        return QJsonArray{QJsonObject{{"name", "Ann"}, {"keys", QJsonArray{key}}}};
    };
    struct Row {
        const char* what;
        QJsonValue document;
        QString failure;       // empty: the book reads
        bool signedKey = false; // the key read keeps its signatures
    };
    // The version counts only as the JSON number 1 or 2. The values 3, 2.5 and the text "2" all
    // fall back to format 1, where texts read and objects are refused. So 2.5 with texts gives a
    // book, which it would not if the number were cut to 2.
    const std::vector<Row> rows{
        {"a bare array of texts", entries(asText), {}, false},
        {"a bare array of objects", entries(asObject), badKey},
        {"version 1 with texts", QJsonObject{{"version", 1}, {"entries", entries(asText)}}, {}, false},
        {"version 2 with objects", QJsonObject{{"version", 2}, {"entries", entries(asObject)}}, {}, true},
        {"version 2 with texts", QJsonObject{{"version", 2}, {"entries", entries(asText)}}, badKey},
        {"version 3 with objects", QJsonObject{{"version", 3}, {"entries", entries(asObject)}}, badKey},
        {"version 3 with texts", QJsonObject{{"version", 3}, {"entries", entries(asText)}}, {}, false},
        {"version \"2\" with objects", QJsonObject{{"version", "2"}, {"entries", entries(asObject)}}, badKey},
        {"version 2.5 with texts", QJsonObject{{"version", 2.5}, {"entries", entries(asText)}}, {}, false},
        {"no version, texts", QJsonObject{{"entries", entries(asText)}}, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto [book, failure] = read(compact(row.document));
        EXPECT_EQ(failure, row.failure);
        // A refused row has had its message compared and has no book to look into.
        if (!book)
            continue;
        ASSERT_EQ(book->size(), 1);
        const Entry ann = book->entryAt(0);
        EXPECT_EQ(ann.name, "Ann");
        // Asking by peer key ignores signatures, so this holds in both formats.
        EXPECT_TRUE(ann.hasKey(device.peerKey()));
        // The signed and the unsigned form of one peer key are different device keys, and the book
        // holds exactly one of them, depending on the format it was read in.
        EXPECT_EQ(ann.hasKey(device), row.signedKey);
        EXPECT_EQ(ann.hasKey(DeviceKey(device.peerKey())), !row.signedKey);
    }
}

TEST_F(AddressBookFile, EntriesReadTheirDefaultsAndDropABadUserKeyButNotABadDeviceKey)
{
    const PeerKey user = newPeer();
    // The 5 is no object but still takes a place as an empty entry, so four elements give four
    // entries. In the second element the values all have the wrong type, and each falls back to
    // its default: the name 7 to an empty text, the flags "true" and 1 to false, the keys "none"
    // to no keys.
    const QJsonArray entries{
        5,
        QJsonObject{{"name", 7}, {"is_guest", "true"}, {"is_registered", 1}, {"keys", "none"}},
        QJsonObject{{"name", "Bob"}, {"user_public_key", "not a key"}, {"is_guest", true}},
        QJsonObject{{"name", "Cy"}, {"user_public_key", user.encodeBase64()}, {"is_registered", true}},
    };
    const auto [book, failure] = read(compact(QJsonObject{{"version", 2}, {"entries", entries}}));
    ASSERT_EQ(failure, QString());
    ASSERT_EQ(book->size(), 4);
    const Entry empty("", "", "", "", false);
    EXPECT_EQ(book->entryAt(0), empty);
    EXPECT_EQ(book->entryAt(1), empty);
    // Only the user key is dropped; the name and the guest flag beside it survive.
    EXPECT_EQ(book->entryAt(2), Entry("Bob", "", "", "", {}, std::nullopt, true, false));
    EXPECT_EQ(book->entryAt(3), Entry("Cy", "", "", "", {}, PublicKey(user), false, true));
    // No user key: none written.
    EXPECT_FALSE(book->entryAt(2).toJson(Format::V2).contains("user_public_key"));
    EXPECT_EQ(book->entryAt(3).toJson(Format::V2).value("user_public_key").toString(), user.encodeBase64());

    // One device key that does not decode fails the whole book, in either
    // format.
    QJsonArray bad = entries;
    // The four entries before it read well on their own, so the refusal below comes from this one
    // key.
    bad.append(QJsonObject{{"name", "Dee"}, {"keys", QJsonArray{QJsonObject{{"peer_key", "abc"}}}}});
    EXPECT_EQ(read(compact(QJsonObject{{"version", 2}, {"entries", bad}})).second, badKey);
    // A bare array is read as format 1, where the key is a text, so the same short key is tried
    // there in its other shape.
    EXPECT_EQ(read(compact(QJsonArray{QJsonObject{{"keys", QJsonArray{"abc"}}}})).second, badKey);
}

TEST_F(AddressBookFile, FormatOneLosesTheSignaturesAndFormatTwoKeepsThem)
{
    const DeviceKey first = signedDevice();
    const DeviceKey second = signedDevice();
    // Ann has two signed keys, so lost signatures show on her entry. Bob is a guest without keys,
    // so nothing of his may change in either format.
    const AddressBook book(List<Entry>{RealmTesting::entry("Ann", "ann@example.org", {first, second}),
                                       RealmTesting::entry("Bob", "bob@example.org", {}, true)});

    // The book that create returns, the book loaded again and the JSON in the file are compared in
    // turn, so a fault in one step is not hidden by another.
    const AddressBook two = AddressBook::create(path(), book.toJson(Format::V2));
    EXPECT_EQ(two, book);
    EXPECT_EQ(AddressBook::load(path()), book);
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path())).object(), book.toJson(Format::V2));

    const AddressBook one = AddressBook::create(path(), book.toJson(Format::V1));
    // Equality of books looks at the signatures, so the format 1 copy differs although it has the
    // same people and peer keys.
    EXPECT_NE(one, book);
    const Entry ann = AddressBook::load(path()).entryAt(0);
    // Both keys are still there, each in its unsigned form.
    EXPECT_EQ(ann.keys, (Set<DeviceKey>{DeviceKey(first.peerKey()), DeviceKey(second.peerKey())}));
    EXPECT_FALSE(ann.hasKey(first));
    EXPECT_TRUE(ann.hasKey(first.peerKey()));
    // Looks at the raw JSON, as the loaded keys do not show whether they were written as texts or
    // as objects.
    for (const QJsonValue key : QJsonDocument::fromJson(readFile(path()))
                                     .object()
                                     .value("entries")
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value("keys")
                                     .toArray())
        EXPECT_TRUE(key.isString());
    // Apart from the signatures nothing is lost.
    Entry unsigned_ = book.entryAt(0);
    // With the unsigned keys put into the original entry, the whole entries can be compared, and a
    // loss in another field would show.
    unsigned_.keys = ann.keys;
    EXPECT_EQ(ann, unsigned_);
    EXPECT_EQ(AddressBook::load(path()).entryAt(1), book.entryAt(1));
}

TEST_F(AddressBookFile, FilesThatDoNotReadAndTheirLogLines)
{
    // Missing: the throwing load says so, the other gives an empty book
    // silently.
    {
        TestSupport::LogCapture log;
        EXPECT_EQ(thrownMessage([&] { AddressBook::load(path()); }), "address book does not exist.");
        // The type of the exception is checked apart from its text, so that a caller can tell a
        // missing file from a broken one by what it catches.
        try {
            AddressBook::load(path());
        } catch (const NotFoundException&) {
        } catch (...) {
            ADD_FAILURE() << "not a NotFoundException";
        }
        // For the load that does not throw, a missing file is an ordinary empty book and no error.
        EXPECT_EQ(AddressBook::load(path(), std::nothrow).size(), 0);
        EXPECT_EQ(log.count(Severity::Error), 0);
    }
    // The key sits in an object under version 2, so the document parses and has the right shape;
    // only the key itself fails.
    const QByteArray badDevice = compact(QJsonObject{
        {"version", 2}, {"entries", QJsonArray{QJsonObject{{"keys", QJsonArray{QJsonObject{{"peer_key", "x"}}}}}}}});
    struct Row {
        const char* what;
        QByteArray content;
        QString thrown;
        // Searched for anywhere in the log text. For the bad key the message of the throwing load
        // appears in quotes behind a prefix.
        QString logged;
    };
    // The oversized file is one byte over the bound and holds nothing but spaces. Parsing it would
    // give a parse error, so the message about its size shows that the size is checked first.
    const std::vector<Row> rows{
        {"unparsable", "{\"entries\": [", "Failed to parse address book: ", "Failed to parse address book: "},
        {"a bad device key", badDevice, badKey, "Failed to read address book: \"" + badKey + "\""},
        {"too large", QByteArray(int(Realm::Constants::maxAddressBookBytes) + 1, ' '),
         "Address book file is too large", "Address book file is too large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        writeFile(path(), row.content);
        // Only the start is compared, since the parser's own words follow in the first row.
        EXPECT_TRUE(thrownMessage([&] { AddressBook::load(path()); }).startsWith(row.thrown));
        // Begins after the throwing load, so the single error line counted below belongs to the
        // load that does not throw.
        TestSupport::LogCapture log;
        EXPECT_EQ(AddressBook::load(path(), std::nothrow).size(), 0);
        ASSERT_EQ(log.count(Severity::Error), 1);
        EXPECT_TRUE(log.fullMessages().join("\n").contains(row.logged)) << log.fullMessages().join("\n").toStdString();
    }
    // Unreadable: the file's error text.
    writeFile(path(), "[]");
    // Root can open the file in spite of this, and then the rest is skipped. It stands last so
    // that a run as root still makes the checks above.
    QFile(path()).setPermissions(QFileDevice::Permissions());
    if (QFile(path()).open(QIODevice::ReadOnly))
        GTEST_SKIP() << "running as root: permissions are not enforced";
    EXPECT_TRUE(thrownMessage([&] { AddressBook::load(path()); }).startsWith("Failed to open address book file: "));
    TestSupport::LogCapture log;
    EXPECT_EQ(AddressBook::load(path(), std::nothrow).size(), 0);
    EXPECT_TRUE(log.contains(Severity::Error, "Failed to open address book file: "));
}

TEST_F(AddressBookFile, CreateWritesNothingForABookThatDoesNotReadOrAFileThatCannotBeWritten)
{
    const AddressBook book(List<Entry>{RealmTesting::entry("Ann", "ann@example.org", {signedDevice()})});
    // Puts a good file in place first, so that the refused create has something it could damage.
    AddressBook::create(path(), book.toJson(Format::V2));
    const QByteArray before = readFile(path());

    QJsonObject bad = book.toJson(Format::V2);
    // Relabelled as version 1, the book's signed key objects are read where texts are expected.
    // The JSON stays well formed, and the refusal comes from reading it, before the file is
    // touched.
    bad["version"] = 1;
    EXPECT_EQ(thrownMessage([&] { AddressBook::create(path(), bad); }), badKey);
    EXPECT_EQ(readFile(path()), before);

    // The parent folder does not exist, and create reports that instead of making it.
    const QString elsewhere = QDir(dir.path()).filePath("missing/address_book.json");
    EXPECT_TRUE(thrownMessage([&] { AddressBook::create(elsewhere, book.toJson(Format::V2)); })
                    .startsWith("Failed to open address_book file: "));
}

TEST(AddressBook, BooksOverTheBoundsAreRefusedWhole)
{
    QJsonArray many;
    // The loop runs to the cap inclusive and so gives one entry too many; taking one away below
    // lands exactly on the cap, which is accepted. Empty objects are enough, as they count as
    // entries too.
    for (int i = 0; i <= Realm::Constants::maxAddressBookEntries; ++i)
        many.append(QJsonObject());
    EXPECT_EQ(thrownMessage([&] { AddressBook::fromJson(QJsonObject{{"version", 2}, {"entries", many}}); }),
              "Too many entries in address book");
    many.removeLast();
    EXPECT_EQ(AddressBook::fromJson(QJsonObject{{"version", 2}, {"entries", many}}).size(),
              Realm::Constants::maxAddressBookEntries);

    QJsonArray keys;
    // Each key is a new one because an entry keeps its keys in a set: repeated keys would merge,
    // and the size checked at the end would fall short of the cap.
    for (int i = 0; i <= Realm::Constants::maxDeviceKeysPerEntry; ++i)
        keys.append(newPeer().encodeBase64());
    const QJsonArray oneEntry{QJsonObject{{"keys", keys}}};
    // A bare array carries no version number, so this form of the call is told the format.
    EXPECT_EQ(thrownMessage([&] { AddressBook::fromJson(oneEntry, Format::V1); }),
              "Too many device keys in address book entry");
    keys.removeLast();
    EXPECT_EQ(AddressBook::fromJson(QJsonArray{QJsonObject{{"keys", keys}}}, Format::V1).entryAt(0).keys.size(),
              Realm::Constants::maxDeviceKeysPerEntry);
}

// The entries are chosen to expose a loose search. The first two share a device, and the first and
// third have names and e-mail addresses that differ only in letter case.
struct AddressBookSearch : ::testing::Test {
    DeviceKey shared = signedDevice();
    DeviceKey annsOwn = signedDevice();
    AddressBook book{List<Entry>{RealmTesting::entry("Ann Lee", "ann@example.org", {annsOwn, shared}),
                                 RealmTesting::entry("Bob", "bob@example.org", {shared}, true),
                                 RealmTesting::entry("ann lee", "Ann@example.org")}};
};

TEST_F(AddressBookSearch, SearchesGiveTheFirstExactMatchInBookOrder)
{
    EXPECT_EQ(book.searchByName("Ann Lee"), book.entryAt(0));
    // A search that ignored case would stop at entry 0, so getting entry 2 shows that the match is
    // exact.
    EXPECT_EQ(book.searchByName("ann lee"), book.entryAt(2));
    EXPECT_EQ(book.searchByEmail("Ann@example.org"), book.entryAt(2));
    EXPECT_EQ(book.searchByEmail("bob@example.org"), book.entryAt(1));
    // Two entries hold the peer key: the first wins.
    EXPECT_EQ(book.searchByPeerKey(shared.peerKey()), book.entryAt(0));
    EXPECT_EQ(book.searchByDeviceKey(annsOwn), book.entryAt(0));
    // The filter keeps every match, and no match gives an empty list, where the searches throw.
    EXPECT_EQ(book.filter([](const Entry& entry) { return entry.isGuest; }), List<Entry>{book.entryAt(1)});
    EXPECT_EQ(book.filter([](const Entry&) { return false; }), List<Entry>());
}

TEST_F(AddressBookSearch, MissesThrowTheirMessages)
{
    const std::vector<std::pair<const char*, std::function<void()>>> misses{
        {"another letter case", [&] { book.searchByName("ANN LEE"); }},
        {"a trailing space", [&] { book.searchByName("Bob "); }},
        {"an e-mail in another case", [&] { book.searchByEmail("BOB@example.org"); }},
        {"an unknown peer", [&] { book.searchByPeerKey(newPeer()); }},
        // The same peer key without its signatures is another device key.
        {"an unsigned form of a device", [&] { book.searchByDeviceKey(DeviceKey(annsOwn.peerKey())); }},
    };
    for (const auto& [what, search] : misses) {
        SCOPED_TRACE(what);
        EXPECT_EQ(thrownMessage(search), noMatch);
    }
    // Three entries make 0 to 2 the valid indexes, so -1 and 3 are the nearest ones outside. An
    // empty book has no valid index at all.
    EXPECT_EQ(thrownMessage([&] { book.entryAt(-1); }), "No entry was found at index -1");
    EXPECT_EQ(thrownMessage([&] { book.entryAt(3); }), "No entry was found at index 3");
    EXPECT_EQ(thrownMessage([&] { AddressBook().entryAt(0); }), "No entry was found at index 0");
}

TEST_F(AddressBookSearch, UpdateTakesTheOtherBooksEntries)
{
    AddressBook other(List<Entry>{RealmTesting::entry("Cy", "cy@example.org")});
    // The entry for Cy must be gone afterwards: update replaces the entries and does not merge
    // them.
    other.update(book);
    EXPECT_EQ(other, book);
    // Updating a book from itself must not empty it, as would happen if the old entries were
    // cleared before the new ones were copied.
    other.update(other);
    EXPECT_EQ(other, book);
    // An empty book is taken over like any other and leaves no entries.
    other.update(AddressBook());
    EXPECT_EQ(other.size(), 0);
}

} // namespace

} // namespace AddressBookTestLocal
