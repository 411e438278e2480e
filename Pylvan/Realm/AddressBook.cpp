/*
 * Keeps a list of user entries and converts it to and from JSON, in two formats that differ in how
 * they write device keys: V1 as bare base64 peer keys, V2 as the JSON of the whole device key.
 * Reading goes from file to document to book to entry to keys, and the format found at the
 * document's top is passed down through these steps. The limits on file size, entries per book and
 * keys per entry are checked before the work they bound. Lookups scan the entries in memory, and
 * update replaces them without touching a file.
 */
#include "Pylvan/Realm/AddressBook.h"

#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/JsonFile.h"
#include "Pylvan/Realm/User.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace Realm {

namespace {

// toJson and fromJson share these names. Renaming one makes files already written lose that field
// without an error, since the readers take an absent value as an empty text, false or no keys.
const QString nameKey = QStringLiteral("name");
const QString emailKey = QStringLiteral("email");
const QString companyKey = QStringLiteral("company");
const QString descriptionKey = QStringLiteral("description");
const QString keysKey = QStringLiteral("keys");
const QString userPublicKeyKey = QStringLiteral("user_public_key");
const QString isGuestKey = QStringLiteral("is_guest");
const QString isRegisteredKey = QStringLiteral("is_registered");
const QString bookVersionKey = QStringLiteral("version");
const QString entriesKey = QStringLiteral("entries");

// Takes only a real JSON boolean: true gives true, while an absent member, 1 or "true" gives
// false.
bool flag(const QJsonObject& json, const QString& key)
{
    const QJsonValue value = json.value(key);
    return value.isBool() && value.toBool();
}

// The book of a parsed document: an array is format 1, an object names its
// own format.
AddressBook fromDocument(const QJsonDocument& document)
{
    if (document.isArray())
        return AddressBook::fromJson(document.array(), AddressBook::Format::V1);
    return AddressBook::fromJson(document.object());
}

} // namespace

AddressBook::Entry::Entry(const QString& name, const QString& email, const QString& company,
                          const QString& description, bool isGuest)
    : name(name), email(email), company(company), description(description), isGuest(isGuest)
{
}

AddressBook::Entry::Entry(const QString& name, const QString& email, const QString& company,
                          const QString& description, const Set<DeviceKey>& keys,
                          std::optional<PublicKey> userPublicKey, bool isGuest, bool isRegistered)
    : name(name), email(email), company(company), description(description), keys(keys),
      userPublicKey(std::move(userPublicKey)), isGuest(isGuest), isRegistered(isRegistered)
{
}

AddressBook::Entry::Entry(User& user)
    : name(user.name()), email(user.email()), company(user.company()), description(user.description()),
      keys(user.peerKeys()), isGuest(user.isGuest()), isRegistered(user.isRegistered())
{
    // A user without a user key leaves userPublicKey unset, and toJson then omits the member.
    if (const std::optional<UserKey> key = user.userKey())
        userPublicKey = key->publicKey();
}

bool AddressBook::Entry::hasKey(const PeerKey& peerKey) const
{
    // The set is keyed by whole device keys, so finding one by its peer key takes a scan.
    for (const DeviceKey& key : keys) {
        if (key.peerKey() == peerKey)
            return true;
    }
    return false;
}

// Matches the whole device key as the set compares it, whereas the other overload compares just
// the peer key.
bool AddressBook::Entry::hasKey(const DeviceKey& key) const
{
    return keys.contains(key);
}

QJsonObject AddressBook::Entry::toJson(Format format) const
{
    QJsonObject json{{nameKey, name},
                     {emailKey, email},
                     {companyKey, company},
                     {descriptionKey, description},
                     {keysKey, keysToJson(keys, format)},
                     {isGuestKey, isGuest},
                     {isRegisteredKey, isRegistered}};
    if (userPublicKey)
        json.insert(userPublicKeyKey, userPublicKey->encodeBase64());
    return json;
}

AddressBook::Entry AddressBook::Entry::fromJson(const QJsonObject& json, Format format)
{
    // toJson leaves out an unset user key, so its absence is normal here and the non-throwing
    // parse is used. The other members have defaults too: an empty object gives empty texts, no
    // keys and both flags false.
    return Entry(json.value(nameKey).toString(), json.value(emailKey).toString(), json.value(companyKey).toString(),
                 json.value(descriptionKey).toString(), keysFromJson(json.value(keysKey).toArray(), format),
                 PublicKey::fromBase64(json.value(userPublicKeyKey).toString(), std::nothrow),
                 flag(json, isGuestKey), flag(json, isRegisteredKey));
}

QJsonArray AddressBook::Entry::keysToJson(const Set<DeviceKey>& keys, Format format)
{
    QJsonArray array;
    for (const DeviceKey& key : keys) {
        // V1 stores just the peer key, so whatever else a DeviceKey holds is gone once a book has
        // been written as V1 and read back.
        if (format == Format::V1)
            array.append(key.peerKey().encodeBase64());
        else
            array.append(key.toJson());
    }
    return array;
}

Set<DeviceKey> AddressBook::Entry::keysFromJson(const QJsonArray& keys, Format format)
{
    // Counts the array's elements before parsing them, so duplicates count towards the limit
    // although the set then holds them once.
    if (keys.size() > Constants::maxDeviceKeysPerEntry)
        throw RuntimeException(QStringLiteral("Too many device keys in address book entry"),
                               {{QStringLiteral("count"), QString::number(keys.size())}}, HERE);
    Set<DeviceKey> set;
    set.reserve(keys.size());
    for (const QJsonValue& key : keys) {
        if (format == Format::V1)
            set.insert(DeviceKey(PeerKey(PublicKey::fromBase64(key.toString()))));
        else
            set.insert(DeviceKey::fromJson(key.toObject()));
    }
    return set;
}

// Compares the same eight fields that toJson writes; a new field has to be added here, in toJson
// and in fromJson. Keys compare as sets, so their order in a file makes no difference.
bool AddressBook::Entry::operator==(const Entry& other) const
{
    return name == other.name && email == other.email && company == other.company
           && description == other.description && keys == other.keys && userPublicKey == other.userPublicKey
           && isGuest == other.isGuest && isRegistered == other.isRegistered;
}

AddressBook::AddressBook(List<Entry> entries) : _entries(std::move(entries)) {}

AddressBook::Entry AddressBook::entryAt(int index) const
{
    // Valid indexes run from 0 to size - 1: with three entries 2 is the last, and an empty book
    // throws even for 0.
    if (index < 0 || index >= _entries.size())
        throw NotFoundException(QStringLiteral("No entry was found at index %1").arg(index), {}, HERE);
    return _entries.at(index);
}

AddressBook::Entry AddressBook::searchByName(const QString& name) const
{
    // The comparison is exact, so "Ann" does not find "ann". The book does not keep names unique,
    // and one entry is returned even when several match.
    return _entries.selectFirst([&name](const Entry& entry) { return entry.name == name; });
}

AddressBook::Entry AddressBook::searchByEmail(const QString& email) const
{
    return _entries.selectFirst([&email](const Entry& entry) { return entry.email == email; });
}

AddressBook::Entry AddressBook::searchByPeerKey(const PeerKey& peerKey) const
{
    return _entries.selectFirst([&peerKey](const Entry& entry) { return entry.hasKey(peerKey); });
}

AddressBook::Entry AddressBook::searchByDeviceKey(const DeviceKey& key) const
{
    return _entries.selectFirst([&key](const Entry& entry) { return entry.hasKey(key); });
}

List<AddressBook::Entry> AddressBook::filter(const std::function<bool(const Entry&)>& predicate) const
{
    List<Entry> found;
    for (const Entry& entry : _entries) {
        if (predicate(entry))
            found.append(entry);
    }
    return found;
}

void AddressBook::update(const AddressBook& other)
{
    // Replaces the whole list without merging: an entry that the other book lacks is gone
    // afterwards.
    if (&other != this)
        _entries = other._entries;
}

QJsonArray AddressBook::toJsonArray(Format format) const
{
    QJsonArray array;
    for (const Entry& entry : _entries)
        array.append(entry.toJson(format));
    return array;
}

QJsonObject AddressBook::toJson(Format format) const
{
    // The format's number travels with the entries so that fromJson knows how to read the keys.
    // The bare array of toJsonArray carries no number, and load reads such a file as V1.
    return QJsonObject{{bookVersionKey, int(format)}, {entriesKey, toJsonArray(format)}};
}

AddressBook::Format AddressBook::fromJson(const QJsonValue& version, Format fallback)
{
    // toInt(0) gives 0 for a number with a fraction, so 2.5 ends like a missing or textual
    // version: as 0, which takes the fallback.
    const int number = version.isDouble() ? version.toInt(0) : 0;
    if (number == int(Format::V1))
        return Format::V1;
    if (number == int(Format::V2))
        return Format::V2;
    return fallback;
}

AddressBook AddressBook::fromJson(const QJsonArray& entries, Format format)
{
    if (entries.size() > Constants::maxAddressBookEntries)
        throw RuntimeException(QStringLiteral("Too many entries in address book"),
                               {{QStringLiteral("count"), QString::number(entries.size())}}, HERE);
    List<Entry> list;
    list.reserve(entries.size());
    // An element that is not an object turns into an empty object and so into a blank entry; it is
    // not skipped, and the book has as many entries as the array. An exception from one entry
    // abandons the whole book.
    for (const QJsonValue& entry : entries)
        list.append(Entry::fromJson(entry.toObject(), format));
    return AddressBook(std::move(list));
}

AddressBook AddressBook::fromJson(const QJsonObject& json)
{
    // The inner call picks the overload that reads the version, the outer one the overload that
    // reads the entries. An object without a version is read as V1, and one without entries gives
    // an empty book.
    return fromJson(json.value(entriesKey).toArray(), fromJson(json.value(bookVersionKey), Format::V1));
}

AddressBook AddressBook::create(const QString& path, const QJsonObject& json)
{
    static const JsonFile::Messages messages{"Failed to open address_book file: ",
                                             "Failed to write address book to disk: ",
                                             "Failed to save address book to disk: ", "", "", ""};
    // Parsed before the write, so JSON that exceeds a limit throws while the file is still
    // untouched. What is written is the caller's json itself, including members the book does not
    // read.
    AddressBook book = fromJson(json);
    JsonFile::write(path, json, messages);
    return book;
}

AddressBook AddressBook::load(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        throw NotFoundException(QStringLiteral("address book does not exist."), {}, HERE);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException(QStringLiteral("Failed to open address book file: ") + file.errorString(), {}, HERE);
    if (file.size() > Constants::maxAddressBookBytes)
        throw RuntimeException(QStringLiteral("Address book file is too large"),
                               {{QStringLiteral("size"), QString::number(file.size())}}, HERE);
    QJsonParseError error;
    // The bound on the read holds even if the file grows after its size was checked.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(Constants::maxAddressBookBytes + 1), &error);
    // An empty file ends here too, because it parses to a null document.
    if (document.isNull())
        throw RuntimeException(QStringLiteral("Failed to parse address book: ") + error.errorString(), {}, HERE);
    return fromDocument(document);
}

AddressBook AddressBook::load(const QString& path, std::nothrow_t)
{
    QFile file(path);
    // A missing file is an ordinary case and is not logged, unlike the failures below. The caller
    // gets an empty book for each of them, so only the log tells them apart.
    if (!file.exists())
        return AddressBook();
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR("Failed to open address book file: {file.errorString()}", file.errorString());
        return AddressBook();
    }
    if (file.size() > Constants::maxAddressBookBytes) {
        const LogValue::Number size{file.size()};
        LOG_ERROR("Address book file is too large: {size} bytes", size);
        return AddressBook();
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(Constants::maxAddressBookBytes + 1), &error);
    if (document.isNull()) {
        LOG_ERROR("Failed to parse address book: {error.errorString()}", error.errorString());
        return AddressBook();
    }
    // The document can be valid JSON and still exceed the entry or key limit; that exception
    // becomes a log line and an empty book, with no part of the entries kept.
    try {
        return fromDocument(document);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Failed to read address book: {e.message()}", e.message());
        return AddressBook();
    }
}

} // namespace Realm
