/*
 * Converts a user between JSON, a persistent peer, a registry user and a plain value, and keeps
 * that value in a JSON file. The JSON constructor is the one way in from JSON: fromJson, create
 * and load all end there, so its defaults hold for each. Reading and writing share the key
 * constants below, which keeps toJson and the constructor in step.
 */
#include "Pylvan/Realm/CurrentUser.h"

#include "Pylvan/Realm/JsonFile.h"
#include "Pylvan/Realm/User.h"

namespace {

// The texts are matched by position: three for writing, then three for reading. Swapping two would
// report the wrong failure.
const Realm::JsonFile::Messages currentUserMessages{
    "Failed to open file for writing currentUser data: ",
    "Failed to write current user to disk: ",
    "Failed to save current user to disk: ",
    "Current user file does not exist : ",
    "Failed to open current user file: ",
    "Failed to parse current user file: ",
};

const QString userNameKey = QStringLiteral("name");
const QString userEmailKey = QStringLiteral("email");
const QString userCompanyKey = QStringLiteral("company");
const QString userDescriptionKey = QStringLiteral("description");
const QString userIsGuestKey = QStringLiteral("is_guest");
const QString userIsRemovedKey = QStringLiteral("is_removed");
const QString userKeyKey = QStringLiteral("user_key");

} // namespace

Realm::CurrentUser::CurrentUser(const QJsonObject& json)
    : name(json.value(userNameKey).toString()), email(json.value(userEmailKey).toString()),
      company(json.value(userCompanyKey).toString()), description(json.value(userDescriptionKey).toString()),
      isGuest(json.value(userIsGuestKey).toBool(false)), isRemoved(json.value(userIsRemovedKey).toBool(false)),
      userKey(UserKey::fromJson(json.value(userKeyKey).toObject()))
{
}

Realm::CurrentUser Realm::CurrentUser::fromJson(const QJsonObject& json)
{
    return CurrentUser(json);
}

// The fields not named here keep their defaults: empty email and company, both flags false, no
// user key.
Realm::CurrentUser::CurrentUser(const PersistentPeer& peer) : name(peer.title), description(peer.description) {}

Realm::CurrentUser::CurrentUser(const User& user)
    : name(user.name()), email(user.email()), company(user.company()), description(user.description()),
      isGuest(user.isGuest()), isRemoved(user.isRemoved()), userKey(user.userKey())
{
}

QJsonObject Realm::CurrentUser::toJson() const
{
    QJsonObject json{{userNameKey, name},           {userEmailKey, email},     {userCompanyKey, company},
                     {userDescriptionKey, description}, {userIsGuestKey, isGuest}, {userIsRemovedKey, isRemoved}};
    // Without a key the member is left out rather than written as null.
    if (userKey)
        json.insert(userKeyKey, userKey->toJson());
    return json;
}

Realm::CurrentUser Realm::CurrentUser::create(const QString& path, const QJsonObject& json)
{
    // The user is built before the write, because a throwing constructor must leave the file on
    // disk untouched.
    CurrentUser user(json);
    // Writing the given json keeps members that this class doesn't read; toJson would drop them.
    JsonFile::write(path, json, currentUserMessages);
    return user;
}

Realm::CurrentUser Realm::CurrentUser::load(const QString& path)
{
    return CurrentUser(JsonFile::read(path, currentUserMessages));
}
