#pragma once

#include "Pylvan/Realm/DeviceKey.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/Set.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <new>
#include <optional>

namespace Realm {

class User;

// The users of a realm as the realm publishes them: one entry per user, with
// the contact fields, the user's devices and the user's public key, kept in
// the realm's "address_book.json". Entries keep the order given or read; they
// are neither sorted nor de-duplicated. A plain value: copy it and read it on
// any thread.
//
// JSON form: {"version": 1 or 2, "entries": [entry objects]}; a bare array
// of entries is format 1 too, and so is any "version" other than the number
// 1 or 2. An entry: "name", "email", "company", "description" (texts),
// "keys" (format 1: peer-key texts, so signatures are lost; format 2:
// DeviceKey objects), "user_public_key" (base64url, only when known),
// "is_guest" and "is_registered" (booleans). On reading, a missing or
// mistyped text is empty, only a JSON true is true, a missing "keys" is no
// key, and a "user_public_key" that does not decode is no key; a device key
// that does not decode throws RuntimeException "Invalid size byte array for
// public key" and the whole book fails. More than
// Constants::maxAddressBookEntries entries, or more than
// Constants::maxDeviceKeysPerEntry keys in one entry, are refused whole.
class AddressBook {
public:
    enum class Format { V1 = 1, V2 = 2 };

    // One realm user. A plain value with public fields.
    class Entry {
    public:
        // No device keys, no user public key, not registered.
        Entry(const QString& name, const QString& email, const QString& company, const QString& description,
              bool isGuest);
        Entry(const QString& name, const QString& email, const QString& company, const QString& description,
              const Set<DeviceKey>& keys, std::optional<PublicKey> userPublicKey, bool isGuest, bool isRegistered);
        // The realm server's entry of a user of its registry: the contact
        // fields, the device keys and user key read from the registry, the
        // guest and registered flags.
        explicit Entry(User& user);

        // True when a device key of the entry has this peer key (signatures
        // are not looked at).
        bool hasKey(const PeerKey& peerKey) const;
        // True when the entry holds a device key equal in all three parts.
        bool hasKey(const DeviceKey& key) const;

        QJsonObject toJson(Format format) const;
        static Entry fromJson(const QJsonObject& json, Format format);
        // Format 1: the peer keys as texts; format 2: DeviceKey objects. The
        // order is the set's, which is unspecified.
        static QJsonArray keysToJson(const Set<DeviceKey>& keys, Format format);
        // Throws RuntimeException "Invalid size byte array for public key" for
        // a key that does not decode, and "Too many device keys in address
        // book entry" for more than Constants::maxDeviceKeysPerEntry.
        static Set<DeviceKey> keysFromJson(const QJsonArray& keys, Format format);

        bool operator==(const Entry& other) const;
        bool operator!=(const Entry& other) const { return !(*this == other); }

        QString name;
        QString email;
        QString company;
        QString description;
        Set<DeviceKey> keys;
        std::optional<PublicKey> userPublicKey;
        bool isGuest = false;
        bool isRegistered = false;
    };

    AddressBook() = default;
    explicit AddressBook(List<Entry> entries);

    int size() const { return _entries.size(); }
    List<Entry> entries() const { return _entries; }
    // Throws NotFoundException "No entry was found at index <index>" for an
    // index outside the book.
    Entry entryAt(int index) const;

    // The first entry, in book order, whose name (e-mail address) is exactly
    // the text, case and spaces included; that has a device with the peer
    // key; that holds the device key. Each throws NotFoundException "No
    // element was found that matched the predicate." when none matches.
    Entry searchByName(const QString& name) const;
    Entry searchByEmail(const QString& email) const;
    Entry searchByPeerKey(const PeerKey& peerKey) const;
    Entry searchByDeviceKey(const DeviceKey& key) const;
    // The entries for which the predicate holds, in book order.
    List<Entry> filter(const std::function<bool(const Entry&)>& predicate) const;

    // Takes over the other book's entries.
    void update(const AddressBook& other);

    QJsonArray toJsonArray(Format format) const;
    QJsonObject toJson(Format format) const;

    // The format a "version" value names: the number 1 or 2, else fallback.
    static Format fromJson(const QJsonValue& version, Format fallback);
    // The entries of the array in the format; a non-object element is an
    // entry of empty texts.
    static AddressBook fromJson(const QJsonArray& entries, Format format);
    // The "entries" of the object, in the format its "version" names.
    static AddressBook fromJson(const QJsonObject& json);

    // Builds the book from json, then writes json itself to path, replacing
    // the file whole (one indented write, synced, renamed into place), and
    // returns the book. A json that does not build writes nothing. Throws
    // RuntimeException "Failed to open address_book file: ", "Failed to write
    // address book to disk: " or "Failed to save address book to disk: "
    // followed by the file's error text; the previous file stays.
    static AddressBook create(const QString& path, const QJsonObject& json);
    // Reads the book from path. Throws NotFoundException "address book does
    // not exist." for a missing file, and RuntimeException "Failed to open
    // address book file: ", "Failed to parse address book: " (each with the
    // error text), "Address book file is too large" (more than
    // Constants::maxAddressBookBytes) or what reading the entries throws.
    static AddressBook load(const QString& path);
    // The same without throwing: a missing file is an empty book, silently;
    // any other failure logs an Error and gives an empty book.
    static AddressBook load(const QString& path, std::nothrow_t);

    bool operator==(const AddressBook& other) const { return _entries == other._entries; }
    bool operator!=(const AddressBook& other) const { return !(*this == other); }

private:
    List<Entry> _entries;
};

} // namespace Realm
