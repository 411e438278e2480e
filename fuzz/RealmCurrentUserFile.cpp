// Reads the input as a realm's "current_user.json". Loading either throws
// RuntimeException (the file does not parse, or a user key's public key does
// not decode to 32 bytes) or gives a user whose JSON form, written with
// create and loaded again, is the same value; a user key it holds opens with
// nothing but the key that sealed it.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes users to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Realm/CurrentUser.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QDir>
#include <QJsonDocument>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

const SymmetricKey& sealingKey()
{
    static const SymmetricKey key(QByteArray(32, '\x3c'));
    return key;
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    const PrivateKey secret = fixedKey('\x11');
    const Realm::UserKey userKey(sealingKey().encrypt(secret.key().toQByteArray()), secret.publicKey());
    const QJsonObject user{{"name", "Ada"},          {"email", "ada@example.org"}, {"company", "Acme"},
                           {"description", "admin"}, {"is_guest", "true"},         {"is_removed", true},
                           {"user_key", userKey.toJson()}};
    FuzzFiles::writeFile(dir.filePath("user"), QJsonDocument(user).toJson());
    QJsonObject noKey = user;
    noKey.insert("user_key", QJsonObject());
    FuzzFiles::writeFile(dir.filePath("no-key"), QJsonDocument(noKey).toJson(QJsonDocument::Compact));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QDir dir(FuzzFiles::freshDirectory(QStringLiteral("realm")));
    const QString path = dir.filePath(QStringLiteral("current_user.json"));
    FuzzFiles::writeFile(path, QByteArray(reinterpret_cast<const char*>(data), int(size)));

    std::optional<Realm::CurrentUser> user;
    try {
        user = Realm::CurrentUser::load(path);
    } catch (const RuntimeException& e) {
        check(e.message().startsWith(QLatin1String("Failed to parse current user file: "))
                  || e.message() == QLatin1String("Invalid size byte array for public key"),
              "an unexpected refusal");
        return 0;
    }
    const QJsonObject written = user->toJson();
    check(written.size() == (user->userKey ? 7 : 6), "the JSON form has the wrong keys");
    const QString again = dir.filePath(QStringLiteral("again.json"));
    check(Realm::CurrentUser::create(again, written).toJson() == written, "create did not return the value written");
    check(Realm::CurrentUser::load(again).toJson() == written, "the written file does not read back");

    if (user->userKey) {
        try {
            const PrivateKey opened = user->userKey->privateKey(sealingKey());
            check(opened.key().toQByteArray() == sealingKey().decrypt(user->userKey->encryptedPrivateKey()),
                  "opened other bytes than were sealed");
        } catch (const RuntimeException& e) {
            check(e.message() == QLatin1String("Invalid size for private key"), "an unexpected opening refusal");
        }
    }
    return 0;
}
