#include "Pylvan/Realm/CurrentUser.h"

#include "Pylvan/Realm/JsonFile.h"
#include "Pylvan/Realm/User.h"

namespace {

const Realm::JsonFile::Messages messages{
    "Failed to open file for writing currentUser data: ",
    "Failed to write current user to disk: ",
    "Failed to save current user to disk: ",
    "Current user file does not exist : ",
    "Failed to open current user file: ",
    "Failed to parse current user file: ",
};

const QString nameKey = QStringLiteral("name");
const QString emailKey = QStringLiteral("email");
const QString companyKey = QStringLiteral("company");
const QString descriptionKey = QStringLiteral("description");
const QString isGuestKey = QStringLiteral("is_guest");
const QString isRemovedKey = QStringLiteral("is_removed");
const QString userKeyKey = QStringLiteral("user_key");

} // namespace

Realm::CurrentUser::CurrentUser(const QJsonObject& json)
    : name(json.value(nameKey).toString()), email(json.value(emailKey).toString()),
      company(json.value(companyKey).toString()), description(json.value(descriptionKey).toString()),
      isGuest(json.value(isGuestKey).toBool(false)), isRemoved(json.value(isRemovedKey).toBool(false)),
      userKey(UserKey::fromJson(json.value(userKeyKey).toObject()))
{
}

Realm::CurrentUser Realm::CurrentUser::fromJson(const QJsonObject& json)
{
    return CurrentUser(json);
}

Realm::CurrentUser::CurrentUser(const PersistentPeer& peer) : name(peer.title), description(peer.description) {}

Realm::CurrentUser::CurrentUser(const User& user)
    : name(user.name()), email(user.email()), company(user.company()), description(user.description()),
      isGuest(user.isGuest()), isRemoved(user.isRemoved()), userKey(user.userKey())
{
}

QJsonObject Realm::CurrentUser::toJson() const
{
    QJsonObject json{{nameKey, name},           {emailKey, email},     {companyKey, company},
                     {descriptionKey, description}, {isGuestKey, isGuest}, {isRemovedKey, isRemoved}};
    if (userKey)
        json.insert(userKeyKey, userKey->toJson());
    return json;
}

Realm::CurrentUser Realm::CurrentUser::create(const QString& path, const QJsonObject& json)
{
    CurrentUser user(json);
    JsonFile::write(path, json, messages);
    return user;
}

Realm::CurrentUser Realm::CurrentUser::load(const QString& path)
{
    return CurrentUser(JsonFile::read(path, messages));
}
