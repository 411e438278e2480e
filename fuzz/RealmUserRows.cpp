// Builds rows of a realm server's user registry from the input and reads
// them through the registry's row readers. The input is up to 20 values, one
// per column below, split by FuzzFiles::separator(); the first byte of a
// value names its SQLite type ('i' integer from the text, 'r' real, 'b' blob,
// 'n' null, anything else text of the remaining bytes); a missing value takes
// a well-formed default. The rows are written through a connection of the
// target's own into the file the registry has open, as another program
// would. Every read either succeeds with values that agree with the rows or
// throws an Exception; never a crash.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes inputs to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Realm/User.h"
#include "Pylvan/Realm/UserStore.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/Exception.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <optional>

namespace {

using FuzzSupport::check;

// The columns filled from the input, in order.
const char* const userColumns[] = {"id",     "name",      "email",   "company",
                                   "description", "secret", "created", "expires",
                                   "encryptedPrivateKey", "publicKey", "salt", "isRegistered",
                                   "isGuest", "removed"};
constexpr int userColumnCount = 14;

const QString& peerKeyText()
{
    static const QString text = QStringLiteral("qwRpK0Ry3ZPmoK3wJ2MXDOUc5mT9zyV2mJ6RZlH9Yl8");
    return text;
}

QList<QByteArray> defaults()
{
    return {"i1",
            "tAda",
            "tada@example.org",
            "tAcme",
            "tadmin",
            "t" + QByteArray(43, 'S'),
            "t2026-01-01T00:00:00.000Z",
            "t2026-01-11T00:00:00.000Z",
            "b" + QByteArray(96, 'E'),
            "t" + peerKeyText().toUtf8(),
            "b" + QByteArray(16, 's'),
            "i1",
            "i0",
            "i0",
            // realm_user_keys: user_id, peer_key, user_signature, public_key_signature
            "i1",
            "t" + peerKeyText().toUtf8(),
            "b" + QByteArray(64, 'u'),
            "b" + QByteArray(64, 'p'),
            // realm_user_private_keys: encrypted_private_key, public_key
            "b" + QByteArray(96, 'K'),
            "t" + peerKeyText().toUtf8()};
}

QVariant valueOf(const QByteArray& part)
{
    if (part.isEmpty())
        return QString();
    const QByteArray rest = part.mid(1);
    switch (part.at(0)) {
    case 'i':
        return rest.toLongLong();
    case 'r':
        return rest.toDouble();
    case 'b':
        return rest;
    case 'n':
        return QVariant(QVariant::String);
    default:
        return QString::fromUtf8(rest);
    }
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    QList<QByteArray> good = defaults();
    FuzzFiles::writeFile(dir.filePath("good"), FuzzFiles::join(good));
    QList<QByteArray> odd = good;
    odd[11] = "tyes";
    odd[9] = "tshort";
    odd[15] = "t***";
    FuzzFiles::writeFile(dir.filePath("odd"), FuzzFiles::join(odd));
    QList<QByteArray> removed = good;
    removed[13] = "i1";
    removed[1] = "t" + QByteArray(5000, 'n');
    removed[6] = "rsoon";
    FuzzFiles::writeFile(dir.filePath("removed"), FuzzFiles::join(removed));
}

struct Registry {
    QString path;
    std::optional<Realm::UserStore> store;
    QSqlDatabase writer;
};

Registry& registry()
{
    static Registry* made = [] {
        auto* r = new Registry;
        r->path = QDir(FuzzFiles::scratch()).filePath(QStringLiteral("users.sqlite"));
        r->store.emplace(Realm::UserStore::create(r->path));
        r->writer = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-writer"));
        r->writer.setDatabaseName(r->path);
        if (!r->writer.open())
            std::abort();
        return r;
    }();
    return *made;
}

void exec(QSqlDatabase& database, const QString& statement, const QList<QVariant>& values = {})
{
    QSqlQuery query(database);
    query.prepare(statement);
    for (const QVariant& value : values)
        query.addBindValue(value);
    query.exec(); // A row the schema refuses is simply not there.
}

// The reads of one user: each may throw, none may crash.
void readUser(Realm::UserStore& store, const Realm::User& user)
{
    const auto attempt = [](const auto& call) {
        try {
            call();
        } catch (const Exception&) {
        }
    };
    attempt([&] { check(user.peerKeys().size() <= 1, "more device keys than rows"); });
    attempt([&] { user.userKey(); });
    attempt([&] { user.hasKey(PeerKey(PublicKey::fromBase64(peerKeyText()))); });
    attempt([&] { check(user.deviceTokens().size() <= 1, "more device tokens than rows"); });
    attempt([&] { check(user.invites().isEmpty(), "an invitation out of nowhere"); });
    attempt([&] {
        const std::optional<Realm::User> again = store.getUserById(user.id());
        check(!again || again->id() == user.id(), "another user by id");
    });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    FuzzFiles::initialize(writeSeeds);
    registry();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Registry& r = registry();
    QList<QByteArray> parts = FuzzFiles::split(data, size, 20);
    const QList<QByteArray> fallback = defaults();
    for (int i = parts.size(); i < fallback.size(); ++i)
        parts.append(fallback.at(i));

    for (const char* table :
         {"realm_users", "realm_user_keys", "realm_user_private_keys", "realm_user_device_tokens"})
        exec(r.writer, QStringLiteral("DELETE FROM ") + QLatin1String(table));

    QStringList names;
    QStringList marks;
    QList<QVariant> values;
    for (int i = 0; i < userColumnCount; ++i) {
        names.append(QLatin1String(userColumns[i]));
        marks.append(QStringLiteral("?"));
        values.append(valueOf(parts.at(i)));
    }
    exec(r.writer,
         QStringLiteral("INSERT INTO realm_users(%1) VALUES (%2)").arg(names.join(", "), marks.join(", ")), values);
    exec(r.writer, QStringLiteral("INSERT INTO realm_user_keys VALUES (?, ?, ?, ?)"),
         {valueOf(parts.at(14)), valueOf(parts.at(15)), valueOf(parts.at(16)), valueOf(parts.at(17))});
    exec(r.writer, QStringLiteral("INSERT INTO realm_user_private_keys VALUES (?, ?, ?)"),
         {valueOf(parts.at(0)), valueOf(parts.at(18)), valueOf(parts.at(19))});
    exec(r.writer, QStringLiteral("INSERT INTO realm_user_device_tokens(user_id, device_token) VALUES (?, ?)"),
         {valueOf(parts.at(0)), valueOf(parts.at(5))});

    Realm::UserStore& store = *r.store;
    try {
        check(store.userCount() <= 1, "more users than rows");
    } catch (const Exception&) {
    }
    try {
        const List<Realm::User> users = store.users();
        check(users.size() <= 1, "more users than rows");
        for (const Realm::User& user : users) {
            check(!user.isRemoved(), "a removed user listed");
            readUser(store, user);
        }
    } catch (const Exception&) {
    }
    try {
        if (const auto user = store.getUserByPeerKey(PeerKey(PublicKey::fromBase64(peerKeyText())), true))
            readUser(store, *user);
    } catch (const Exception&) {
    }
    try {
        if (const auto user = store.getUserByRegistrationSecret(valueOf(parts.at(5)).toString(), true))
            check(user->registrationToken().secret() == valueOf(parts.at(5)).toString(), "another secret");
    } catch (const Exception&) {
    }
    try {
        store.addressBook();
    } catch (const Exception&) {
    }
    return 0;
}
