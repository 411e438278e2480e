#pragma once

#include "Pylvan/Realm/PersistentPeer.h"
#include "Pylvan/Realm/UserKey.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace Realm {

class User;

// The realm user this device acts for, kept in the realm's
// "current_user.json". A plain value with public fields; the realm replaces
// it whole and never edits a stored one in place.
//
// JSON form: "name", "email", "company", "description" (texts), "is_guest",
// "is_removed" (booleans) and, only when there is a user key, "user_key"
// (UserKey's object). On reading, a missing or mistyped value takes its
// default (empty text, false); only a JSON true counts as true; an empty or
// missing "user_key" means no key.
class CurrentUser {
public:
    // A user key object with a malformed "public_key" throws
    // RuntimeException "Invalid size byte array for public key".
    explicit CurrentUser(const QJsonObject& json);
    static CurrentUser fromJson(const QJsonObject& json);
    // A persistent peer in the shape of a user: its title as the name, its
    // description; nothing else.
    explicit CurrentUser(const PersistentPeer& peer);
    // A user of the realm server's registry in this shape: its contact
    // fields, guest and removed flags and its user key (read from the
    // registry).
    explicit CurrentUser(const User& user);

    QJsonObject toJson() const;

    // Builds the user from json, then writes json itself (not a re-written
    // user) to path, replacing the file whole, and returns the user. A json
    // that does not build writes nothing. Throws RuntimeException "Failed to
    // open file for writing currentUser data: ", "Failed to write current
    // user to disk: " or "Failed to save current user to disk: " followed by
    // the file's error text; the previous file stays.
    static CurrentUser create(const QString& path, const QJsonObject& json);
    // Reads the user from path. Throws RuntimeException "Current user file
    // does not exist : ", "Failed to open current user file: " or "Failed to
    // parse current user file: " (the last two with the error text).
    static CurrentUser load(const QString& path);

    QString name;
    QString email;
    QString company;
    QString description;
    bool isGuest = false;
    bool isRemoved = false;
    std::optional<UserKey> userKey;
};

} // namespace Realm
