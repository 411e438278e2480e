/*
 * Keeps realm users, their device keys, invitations, sealed private keys and device tokens in
 * SQLite tables. create() opens a Connection, brings the tables up to date and wraps it in a
 * store. After that, a query method takes _mutex, passes its SQL through run() to the connection's
 * thread and blocks until it ends, so errors thrown there reach the caller. Rows of realm_users
 * become User objects in makeUser(). A lambda handed to run() must not lock _mutex, since the
 * thread that waits for it already holds it.
 */
#include "Pylvan/Realm/UserStore.h"

#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/RegistrationClient.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/EmailAddressParser.h"
#include "Wemba/Util/Utilities.h"

#include <QObject>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <exception>
#include <limits>
#include <set>

namespace Realm {

namespace {

// Ends in WHERE, so a condition must be appended. makeUser reads these columns by name: if one is
// dropped here, readInteger throws for a number, while a text such as the name would silently come
// back empty.
const QString userColumns = QStringLiteral(
    "SELECT id, name, email, company, description, secret, created, expires, isRegistered, isGuest, "
    "encryptedPrivateKey, publicKey, salt, removed FROM realm_users WHERE ");

// SQLite assigns id itself when an insert leaves it out, as createUser does. Neither email nor
// secret is UNIQUE, so the code looks for duplicates: createUser before it inserts,
// getUserByRegistrationSecret when it reads.
const QString createUsersTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS realm_users (\tid INTEGER PRIMARY KEY,\tname VARCHAR NOT NULL,\t"
    "email VARCHAR NOT NULL,\tcompany VARCHAR NOT NULL,\tdescription VARCHAR NOT NULL,\t"
    "secret VARCHAR NOT NULL,\tcreated TEXT NOT NULL,\texpires TEXT NOT NULL,\t"
    "encryptedPrivateKey VARCHAR NOT NULL,\tpublicKey VARCHAR NOT NULL,\tsalt VARCHAR NOT NULL,\t"
    "isRegistered INTEGER NOT NULL DEFAULT 0,\tisGuest INTEGER NOT NULL DEFAULT 0,\t"
    "removed INTEGER NOT NULL DEFAULT 0)");
const QString createKeysTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS realm_user_keys (\tuser_id INTEGER NOT NULL,\t"
    "peer_key VARCHAR NOT NULL UNIQUE,\tuser_signature VARCHAR,\tpublic_key_signature VARCHAR,\t"
    "FOREIGN KEY(user_id) REFERENCES realm_users(id))");
const QString createInvitationsTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS realm_user_invitations (\tuser_id INTEGER NOT NULL,\t"
    "encrypted_invitation VARCHAR NOT NULL,\tFOREIGN KEY(user_id) REFERENCES realm_users(id))");
const QString createPrivateKeysTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS realm_user_private_keys (\tuser_id INTEGER PRIMARY KEY,\t"
    "encrypted_private_key VARCHAR NOT NULL,\tpublic_key VARCHAR NOT NULL)");
// Tokens are flagged as removed, not deleted, and the same token may stand in several rows, so
// readers must filter on removed.
const QString createDeviceTokensTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS realm_user_device_tokens (\tuser_id INTEGER NOT NULL,\t"
    "device_token VARCHAR NOT NULL,\tremoved INTEGER NOT NULL DEFAULT 0)");

// The columns updateUser may set; the name goes into the statement text.
const std::set<QString> updatableColumns{QStringLiteral("name"),        QStringLiteral("email"),
                                         QStringLiteral("company"),     QStringLiteral("description"),
                                         QStringLiteral("removed"),     QStringLiteral("isGuest")};

[[noreturn]] void fail(const QString& message, const EventLog::SourceCodeLocation& location)
{
    throw RuntimeException(message, {}, location);
}

// The number of result rows; the query is left before its first row.
int rowCount(QSqlQuery& query)
{
    // last() walks the whole result, because the SQLite driver does not report a row count. at()
    // counts from 0, so with three rows it stands at 2 and the count is 3. The query must not be
    // forward-only, or the seek back would fail.
    if (!query.last())
        return 0;
    const int count = query.at() + 1;
    query.seek(QSql::BeforeFirstRow);
    return count;
}

qlonglong readInteger(const QSqlQuery& query, const QString& column)
{
    const QVariant value = query.value(column);
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    // A NULL may convert to 0 with ok set, so it needs its own test; otherwise a NULL flag would
    // read as false. A column missing from the result fails as well.
    if (!ok || value.isNull())
        throw RuntimeException(QStringLiteral("Invalid value in column ") + column,
                               {{QStringLiteral("value"), value.toString().left(64)}}, HERE);
    return number;
}

bool readFlag(const QSqlQuery& query, const QString& column)
{
    return readInteger(query, column) != 0;
}

// Times are normalised both on writing and on reading: 14:00 at UTC+2 is stored and returned as
// 12:00 UTC. An invalid time passes through unchanged.
QDateTime toUtc(const QDateTime& time)
{
    return time.isValid() ? time.toUTC() : time;
}

// Turns a plain registration secret into what the secret column holds. A digest passed in would be
// hashed a second time, so the argument must be the plain secret.
QString digest(const QString& secret)
{
    return RegistrationClient::hashSecret(secret);
}

// Binds the six values that the INSERT in createUser and updateTokenStatement have in common, so
// both must keep these placeholder names. The sealed key and the salt are bound as raw bytes and
// read back with toByteArray, while the public key is stored as base64 text.
void bindRegistration(QSqlQuery& query, const QString& secretDigest, const User::RegistrationToken& token,
                      const EncryptedPrivateKey& key)
{
    query.bindValue(QStringLiteral(":secret"), secretDigest);
    query.bindValue(QStringLiteral(":created"), toUtc(token.created()));
    query.bindValue(QStringLiteral(":expires"), toUtc(token.expires()));
    query.bindValue(QStringLiteral(":encryptedPrivateKey"), key.encryptedPrivateKey());
    query.bindValue(QStringLiteral(":publicKey"), key.publicKey().encodeBase64());
    query.bindValue(QStringLiteral(":salt"), key.salt().toQByteArray());
}

// The text columns are NOT NULL, and Qt binds a null QString as NULL: an
// absent text is stored as the empty one.
QString userColumnText(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// The length is in UTF-16 units, so an emoji outside the basic plane counts as two. A name of
// exactly the maximum length passes.
void checkName(const QString& name)
{
    if (name.size() > Constants::maxUserNameLength)
        throw RuntimeException(QStringLiteral("Name is too long"),
                               {{QStringLiteral("length"), QString::number(name.size())}}, HERE);
}

} // namespace

// The connection and the thread it lives on. The thread runs an event loop
// whose context object takes the calls handed over to it.
class UserStore::Connection {
public:
    explicit Connection(const QString& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void run(const std::function<void()>& call);
    // Only on the connection's thread.
    QSqlDatabase& database() { return _database; }

private:
    class Thread : public QThread {
    public:
        QObject* context = nullptr;
        QSemaphore ready;

    protected:
        void run() override
        {
            // Created on this thread, so the object belongs to it and calls queued to the object
            // run here. It has to outlive exec(), which returns after quit().
            QObject object;
            context = &object;
            ready.release();
            exec();
            context = nullptr;
        }
    };

    Thread _thread;
    QSqlDatabase _database;
};

// Opens the database on the new thread, since a Qt SQL connection belongs to the thread that
// created it. If the file cannot be opened this throws and leaves neither a running thread nor a
// registered connection behind.
UserStore::Connection::Connection(const QString& path)
{
    _thread.setObjectName(QStringLiteral("Realm user store"));
    _thread.start();
    // Without this wait run() could find context still null and have nowhere to queue the call.
    _thread.ready.acquire();
    try {
        run([&] {
            // Qt registers connections by name for the whole process, and a second one with the
            // same name would replace the first, so each store draws a random name.
            const QString name = toBase64Url(EntropyPool::randomBytes(10));
            _database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            _database.setDatabaseName(path);
            if (!_database.open()) {
                // Qt expects no QSqlDatabase object to refer to a connection that is being
                // removed, so the member lets go first.
                _database = QSqlDatabase();
                QSqlDatabase::removeDatabase(name);
                fail(QStringLiteral("Failed to create Realm::UserStore"), HERE);
            }
        });
    } catch (...) {
        // The destructor does not run when the constructor throws, so the thread is stopped here;
        // destroying a running QThread aborts the program.
        _thread.quit();
        _thread.wait();
        throw;
    }
}

// Closes and unregisters the connection on its own thread, then stops that thread. The order
// matters: after quit() no loop would take the call, and the blocking run() would not return.
UserStore::Connection::~Connection()
{
    run([this] {
        if (_database.isValid()) {
            _database.close();
            const QString name = _database.connectionName();
            _database = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
        }
    });
    _thread.quit();
    _thread.wait();
}

void UserStore::Connection::run(const std::function<void()>& call)
{
    // Already on the connection's thread, so call directly: a blocking queued call to one's own
    // thread would wait for itself.
    if (QThread::currentThread() == &_thread) {
        call();
        return;
    }
    // An exception must not pass through Qt's event loop, so it is kept here and thrown again on
    // the calling thread. As the call blocks, error is written before it is read, and whatever the
    // call captured by reference stays alive.
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        _thread.context,
        [&] {
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

UserStore::UserStore(std::unique_ptr<Connection> connection) : _connection(std::move(connection)) {}

// The new store starts without a connection and trades that for the other's, so the moved-from
// store has none and its queries throw in run(). Taking both mutexes waits for a query still
// running on the other store.
UserStore::UserStore(UserStore&& other) noexcept
{
    std::scoped_lock lock(_mutex, other._mutex);
    std::swap(_connection, other._connection);
}

UserStore& UserStore::operator=(UserStore&& other) noexcept
{
    // Self-assignment would otherwise lock the same mutex twice.
    if (this != &other) {
        std::scoped_lock lock(_mutex, other._mutex);
        std::swap(_connection, other._connection);
    }
    return *this;
}

UserStore::~UserStore()
{
    std::lock_guard lock(_mutex);
    _connection.reset();
}

// Expects _mutex to be held, which keeps _connection in place while the call runs. A moved-from
// store has no connection and throws here.
void UserStore::run(const std::function<void()>& call) const
{
    if (!_connection)
        fail(QStringLiteral("The user store has no connection"), HERE);
    _connection->run(call);
}

// Creates missing tables and columns and keeps existing rows, so it serves a new file as well as
// one already in use. If a step throws, the unique_ptr closes the connection on the way out.
UserStore UserStore::create(const QString& path)
{
    auto connection = std::make_unique<Connection>(path);
    Connection* raw = connection.get();
    raw->run([raw] {
        QSqlDatabase& database = raw->database();
        const auto createTable = [&](const QString& statement, const QString& table) {
            QSqlQuery query(database);
            if (!query.exec(statement))
                fail(QStringLiteral("Failed to create %1 table : %2").arg(table, query.lastError().text()), HERE);
        };
        createTable(createUsersTable, QStringLiteral("realm_users"));
        createTable(createKeysTable, QStringLiteral("realm_user_keys"));

        // An older "realm_user_keys" lacks the two signature columns.
        const QString keysTable = QStringLiteral("realm_user_keys");
        int found = 0;
        {
            // The inner block ends this query, so that no read of the table is open when ALTER
            // TABLE runs.
            QSqlQuery query(database);
            if (!query.exec(QStringLiteral("PRAGMA table_info(") + keysTable + QStringLiteral(")")))
                fail(QStringLiteral("failed to get columns for table ") + keysTable, HERE);
            while (query.next()) {
                const QString column = query.value(QStringLiteral("name")).toString();
                if (column == QLatin1String("user_signature") || column == QLatin1String("public_key_signature"))
                    ++found;
            }
        }
        // A table just made by createKeysTable has both columns and is skipped. Otherwise both
        // statements run: if only user_signature exists, found is 1, the first ALTER fails on the
        // duplicate and the second adds the missing column. A failure is logged and does not stop
        // create().
        if (found != 2) {
            QSqlQuery query(database);
            if (!query.exec(QStringLiteral("ALTER TABLE realm_user_keys ADD COLUMN user_signature VARCHAR")))
                LOG_ERROR("Failed to add user_signature to realm_user_keys table : {query.lastError().text()}",
                          query.lastError().text());
            if (!query.exec(QStringLiteral("ALTER TABLE realm_user_keys ADD COLUMN public_key_signature VARCHAR")))
                LOG_ERROR("Failed to add public_key_signature to realm_user_keys table : "
                          "{query.lastError().text()}",
                          query.lastError().text());
        }

        createTable(createInvitationsTable, QStringLiteral("realm_user_invitations"));
        createTable(createPrivateKeysTable, QStringLiteral("realm_user_private_keys"));
        createTable(createDeviceTokensTable, QStringLiteral("realm_user_device_tokens"));
    });
    return UserStore(std::move(connection));
}

// Counts all rows, removed users included, unlike users().
unsigned UserStore::userCount() const
{
    std::lock_guard lock(_mutex);
    unsigned count = 0;
    run([&] {
        QSqlQuery query(_connection->database());
        if (!query.exec(QStringLiteral("SELECT COUNT(*) AS user_count FROM realm_users")) || !query.next())
            fail(QStringLiteral("Failed to execute query."), HERE);
        bool ok = false;
        const qulonglong value = query.value(QStringLiteral("user_count")).toULongLong(&ok);
        if (!ok || value > std::numeric_limits<unsigned>::max())
            fail(QStringLiteral("Failed to get the user count."), HERE);
        count = unsigned(value);
    });
    return count;
}

// Builds a User from the row the query stands on, so next() must have succeeded, and it has to run
// on the connection's thread. A bad number or public key throws, which in users() gives up the
// whole list. The token gets the stored digest as its secret, because the table does not hold the
// plain one.
User UserStore::makeUser(const QSqlQuery& query)
{
    const qlonglong id = readInteger(query, QStringLiteral("id"));
    // SQLite ids are 64 bits wide; 2147483648 would not fit a qint32, so it is refused before the
    // cast.
    if (id < std::numeric_limits<qint32>::min() || id > std::numeric_limits<qint32>::max())
        throw RuntimeException(QStringLiteral("Invalid value in column id"),
                               {{QStringLiteral("value"), QString::number(id)}}, HERE);
    const bool isRegistered = readFlag(query, QStringLiteral("isRegistered"));
    const bool isGuest = readFlag(query, QStringLiteral("isGuest"));
    const bool isRemoved = readFlag(query, QStringLiteral("removed"));
    const PublicKey publicKey = PublicKey::fromBase64(query.value(QStringLiteral("publicKey")).toString());
    const EncryptedPrivateKey registrationKey(query.value(QStringLiteral("encryptedPrivateKey")).toByteArray(),
                                              query.value(QStringLiteral("salt")).toByteArray(), publicKey);
    const User::RegistrationToken token(query.value(QStringLiteral("secret")).toString(),
                                        toUtc(query.value(QStringLiteral("created")).toDateTime()),
                                        toUtc(query.value(QStringLiteral("expires")).toDateTime()));
    return User(query.value(QStringLiteral("name")).toString(), query.value(QStringLiteral("email")).toString(),
                query.value(QStringLiteral("company")).toString(),
                query.value(QStringLiteral("description")).toString(), token, *this, registrationKey, qint32(id),
                isRegistered, isGuest, isRemoved);
}

// Returns the first row that meets the condition, or nothing; further rows are ignored. bind runs
// between prepare and exec and must fill each placeholder in the condition. The caller holds
// _mutex. withStatement adds the SQL text, with placeholders and not values, to the error.
std::optional<User> UserStore::findUser(const QString& condition, const std::function<void(QSqlQuery&)>& bind,
                                        const QString& failure, bool withStatement)
{
    std::optional<User> user;
    run([&] {
        QSqlQuery query(_connection->database());
        const QString statement = userColumns + condition;
        query.prepare(statement);
        bind(query);
        if (!query.exec()) {
            if (withStatement)
                fail(failure + statement + QStringLiteral(" , ") + query.lastError().text(), HERE);
            fail(failure + query.lastError().text(), HERE);
        }
        if (query.next())
            user = makeUser(query);
    });
    return user;
}

// Takes the digest, not the plain secret. Unlike findUser it counts the matches: none gives
// nothing, one gives the user, and two throw, so that no user is picked by chance. With
// includeRemoved, removed users count too.
std::optional<User> UserStore::getUserByRegistrationSecret(const QString& secretDigest, bool includeRemoved)
{
    std::lock_guard lock(_mutex);
    std::optional<User> user;
    run([&] {
        QSqlQuery query(_connection->database());
        QString statement = userColumns + QStringLiteral("secret = :secret ");
        if (!includeRemoved)
            statement += QStringLiteral("AND removed = 0");
        query.prepare(statement);
        query.bindValue(QStringLiteral(":secret"), secretDigest);
        if (!query.exec())
            fail(QStringLiteral("Failed to execute sql query. ") + query.lastError().text(), HERE);
        const int count = rowCount(query);
        if (count > 1)
            fail(QStringLiteral("There are %1 matches for the same secret.").arg(count), HERE);
        if (count == 1 && query.next())
            user = makeUser(query);
    });
    return user;
}

// For callers that already hold _mutex, as createUser does. SQLite compares the text exactly, so
// letter case counts. A removed user does not match, which frees the address for a new user.
std::optional<User> UserStore::getUserByEmailLocked(const QString& email)
{
    return findUser(
        QStringLiteral("email = :email AND removed = 0"),
        [&](QSqlQuery& query) { query.bindValue(QStringLiteral(":email"), email); },
        QStringLiteral("Failed to execute sql query. "), false);
}

std::optional<User> UserStore::getUserByEmail(const QString& email)
{
    std::lock_guard lock(_mutex);
    return getUserByEmailLocked(email);
}

std::optional<User> UserStore::getUserById(qint32 id)
{
    std::lock_guard lock(_mutex);
    return findUser(
        QStringLiteral("id = :id AND removed = 0"),
        [&](QSqlQuery& query) { query.bindValue(QStringLiteral(":id"), id); },
        QStringLiteral("Failed to execute sql query. "), false);
}

// Looks the key up as base64, the form addDeviceKey stores. Setting a user's removed flag leaves
// the key rows in place, so includeRemoved can still find the owner.
std::optional<User> UserStore::getUserByPeerKey(const PeerKey& peerKey, bool includeRemoved)
{
    std::lock_guard lock(_mutex);
    const QString condition =
        (includeRemoved ? QString() : QStringLiteral("removed = 0 AND ")) +
        QStringLiteral("id IN (SELECT user_id FROM realm_user_keys WHERE peer_key = :peer_key)");
    return findUser(
        condition, [&](QSqlQuery& query) { query.bindValue(QStringLiteral(":peer_key"), peerKey.encodeBase64()); },
        QStringLiteral("Failed to execute sql query: "), true);
}

// The inner removed belongs to the token row and the outer one to the user; both must be 0. If
// several users hold the same active token, whichever row comes first is returned.
std::optional<User> UserStore::getUserByDeviceToken(const QString& deviceToken)
{
    std::lock_guard lock(_mutex);
    return findUser(
        QStringLiteral("removed = 0 AND id IN (SELECT user_id FROM realm_user_device_tokens WHERE "
                       "device_token = :device_token AND removed = 0)"),
        [&](QSqlQuery& query) { query.bindValue(QStringLiteral(":device_token"), deviceToken); },
        QStringLiteral("Failed to execute sql query: "), true);
}

List<User> UserStore::users()
{
    std::lock_guard lock(_mutex);
    List<User> result;
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(userColumns + QStringLiteral("removed = 0"));
        if (!query.exec())
            fail(QStringLiteral("Failed to list all users."), HERE);
        result.reserve(rowCount(query));
        while (query.next())
            result.append(makeUser(query));
    });
    return result;
}

// Checks the address and the name, makes a token and a random key sealed with the token's secret,
// then inserts the row. The returned User carries the plain secret, while the row holds only its
// digest, so the secret has to be taken from this object.
User UserStore::createUser(const QString& name, const QString& email, const QString& company,
                           const QString& description, bool isGuest)
{
    if (!EmailAddressParser::isValid(email))
        fail(QStringLiteral("Invalid email address provided"), HERE);
    checkName(name);
    const auto refuseTaken = [this](const QString& address) {
        if (getUserByEmailLocked(address))
            fail(QStringLiteral("User with this email address already exists."), HERE);
    };
    // A first look before the costly key derivation; the one that counts is
    // made again under the mutex, together with the insert.
    {
        std::lock_guard lock(_mutex);
        refuseTaken(email);
    }

    const User::RegistrationToken token = User::RegistrationToken::makeUserRegistrationToken();
    const EncryptedPrivateKey registrationKey(PrivateKey::random(), token.secret());

    // Two threads may both have passed the first look with the same address. The second to get
    // here finds the row of the first and throws, because check and insert share one lock.
    std::lock_guard lock(_mutex);
    refuseTaken(email);
    qint32 id = 0;
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral(
            "INSERT INTO realm_users(name, email, company, description, secret, created, expires, isGuest, "
            "encryptedPrivateKey, publicKey, salt) VALUES (:name, :email, :company, :description, :secret, "
            ":created, :expires, :isGuest, :encryptedPrivateKey, :publicKey, :salt)"));
        query.bindValue(QStringLiteral(":name"), userColumnText(name));
        query.bindValue(QStringLiteral(":email"), userColumnText(email));
        query.bindValue(QStringLiteral(":company"), userColumnText(company));
        query.bindValue(QStringLiteral(":description"), userColumnText(description));
        query.bindValue(QStringLiteral(":isGuest"), isGuest ? 1 : 0);
        bindRegistration(query, digest(token.secret()), token, registrationKey);
        const bool executed = query.exec();
        const QVariant lastId = query.lastInsertId();
        bool ok = false;
        const qlonglong value = lastId.toLongLong(&ok);
        if (!executed || !lastId.isValid() || !ok || value > std::numeric_limits<qint32>::max())
            fail(QStringLiteral("Failed to create user: %1, reason : %2").arg(name, query.lastError().text()),
                 HERE);
        id = qint32(value);
    });
    // isRegistered and removed were left out of the INSERT and default to 0, which the two false
    // arguments mirror.
    return User(name, email, company, description, token, *this, registrationKey, id, false, isGuest, false);
}

// Sets the flag in the table only; the User passed in keeps its old state. An id without a row
// raises no error.
void UserStore::registerUser(const User& user)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral("UPDATE realm_users SET isRegistered = 1 WHERE id = :id"));
        query.bindValue(QStringLiteral(":id"), user.id());
        if (!query.exec())
            fail(QStringLiteral("User update failed"), HERE);
    });
}

namespace {

// Name and email must match as well as the id: a User object made before a rename updates no row,
// and no error follows, since exec() succeeds with zero rows changed.
const QString updateTokenStatement = QStringLiteral(
    "UPDATE realm_users SET secret = :secret, created = :created, expires = :expires, encryptedPrivateKey = "
    ":encryptedPrivateKey, publicKey = :publicKey, salt = :salt WHERE id = :id AND name = :name AND email = :email "
    "AND removed = 0");

// Neither locks nor switches threads, so it can run inside the transaction of
// replaceUserRegistrationToken. It hashes token.secret() itself and therefore needs a token with
// the plain secret.
void writeToken(QSqlDatabase& database, const User& user, const User::RegistrationToken& token,
                const EncryptedPrivateKey& key)
{
    QSqlQuery query(database);
    query.prepare(updateTokenStatement);
    query.bindValue(QStringLiteral(":id"), user.id());
    query.bindValue(QStringLiteral(":name"), user.name());
    query.bindValue(QStringLiteral(":email"), user.email());
    bindRegistration(query, digest(token.secret()), token, key);
    if (!query.exec())
        fail(QStringLiteral("User update failed"), HERE);
}

} // namespace

void UserStore::updateUserRegistrationToken(const User& user)
{
    std::lock_guard lock(_mutex);
    run([&] { writeToken(_connection->database(), user, user.registrationToken(), user.registrationKey()); });
}

// Deletes the user's invitation and writes the new token in one transaction, so that a failure
// undoes both. Zero or one invitation is accepted; with two the count check throws, the rollback
// runs and both remain.
void UserStore::replaceUserRegistrationToken(const User& user, const User::RegistrationToken& token,
                                             const EncryptedPrivateKey& registrationKey)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlDatabase& database = _connection->database();
        if (!database.transaction())
            fail(QStringLiteral("User update failed"), HERE);
        try {
            QSqlQuery count(database);
            count.prepare(QStringLiteral("SELECT COUNT(*) FROM realm_user_invitations WHERE user_id = :user_id"));
            count.bindValue(QStringLiteral(":user_id"), user.id());
            if (!count.exec() || !count.next())
                fail(QStringLiteral("Failed to retrieve the users invitations."), HERE);
            const qlonglong invitations = count.value(0).toLongLong();
            count.finish();
            if (invitations > 1)
                fail(QStringLiteral("Cannot refresh token with %1 invitations present.").arg(invitations), HERE);

            QSqlQuery remove(database);
            remove.prepare(QStringLiteral("DELETE FROM realm_user_invitations WHERE user_id = :user_id"));
            remove.bindValue(QStringLiteral(":user_id"), user.id());
            if (!remove.exec())
                fail(QStringLiteral("Failed to remove all users invitations"), HERE);
            remove.finish();

            writeToken(database, user, token, registrationKey);
            if (!database.commit())
                fail(QStringLiteral("User update failed"), HERE);
        } catch (...) {
            // Also reached when commit() fails; the transaction may then still be open and has to
            // end before a later call can begin one.
            database.rollback();
            throw;
        }
    });
}

// Touches only expires. The digest is not written again, so this also works with a User from
// makeUser, whose token lacks the plain secret.
void UserStore::updateUserRegistrationTokenExpiry(const User& user)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral("UPDATE realm_users SET expires = :expires WHERE id = :id AND name = :name AND "
                                     "email = :email AND removed = 0"));
        query.bindValue(QStringLiteral(":expires"), toUtc(user.registrationToken().expires()));
        query.bindValue(QStringLiteral(":id"), user.id());
        query.bindValue(QStringLiteral(":name"), user.name());
        query.bindValue(QStringLiteral(":email"), user.email());
        if (!query.exec())
            fail(QStringLiteral("User update failed"), HERE);
    });
}

// For removed and isGuest pass "0" or "1", which SQLite turns into integers in an INTEGER column;
// "yes" would be kept as text and make readFlag throw when the row is next read. The row is
// matched by id alone, so removed can also be set back to "0".
void UserStore::updateUser(qint32 id, const QString& column, const QString& value)
{
    if (updatableColumns.count(column) == 0)
        fail(QStringLiteral("Cannot update user column ") + column.left(64), HERE);
    if (column == QLatin1String("name"))
        checkName(value);
    if (column == QLatin1String("email") && !EmailAddressParser::isValid(value))
        fail(QStringLiteral("Invalid email address provided"), HERE);
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral("UPDATE realm_users SET ") + column + QStringLiteral(" = :value WHERE id = :id"));
        query.bindValue(QStringLiteral(":value"), userColumnText(value));
        query.bindValue(QStringLiteral(":id"), id);
        if (!query.exec())
            fail(QStringLiteral("Failed to update user ") + column + QStringLiteral(" : ") + query.lastError().text(),
                 HERE);
    });
}

// IGNORE skips a key that is already in the table, whoever owns it: nothing is overwritten and no
// error is raised. New signatures for a known key go through updateDeviceKey.
void UserStore::addDeviceKey(const User& user, const DeviceKey& deviceKey)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral("INSERT OR IGNORE INTO realm_user_keys(user_id, peer_key, user_signature, "
                                     "public_key_signature) VALUES(:id, :key, :user_sign, :public_key_sign)"));
        query.bindValue(QStringLiteral(":id"), user.id());
        query.bindValue(QStringLiteral(":key"), deviceKey.peerKey().encodeBase64());
        query.bindValue(QStringLiteral(":user_sign"), deviceKey.userSignature().toQByteArray());
        query.bindValue(QStringLiteral(":public_key_sign"), deviceKey.publicKeySignature().toQByteArray());
        if (!query.exec())
            fail(QStringLiteral("Failed to add DeviceKey to user."), HERE);
    });
}

// Changes the two signatures and nothing else; a key not stored for this user matches no row and
// raises no error.
void UserStore::updateDeviceKey(const User& user, const DeviceKey& deviceKey)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral("UPDATE realm_user_keys SET user_signature = :user_sign, public_key_signature = "
                                     ":public_key_sign WHERE user_id = :id AND peer_key = :key"));
        query.bindValue(QStringLiteral(":user_sign"), deviceKey.userSignature().toQByteArray());
        query.bindValue(QStringLiteral(":public_key_sign"), deviceKey.publicKeySignature().toQByteArray());
        query.bindValue(QStringLiteral(":id"), user.id());
        query.bindValue(QStringLiteral(":key"), deviceKey.peerKey().encodeBase64());
        if (!query.exec())
            fail(QStringLiteral("Failed to update DeviceKey."), HERE);
    });
}

Set<DeviceKey> UserStore::deviceKeys(const User& user) const
{
    std::lock_guard lock(_mutex);
    Set<DeviceKey> keys;
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral(
            "SELECT peer_key, user_signature, public_key_signature FROM realm_user_keys WHERE user_id = :user_id"));
        query.bindValue(QStringLiteral(":user_id"), user.id());
        if (!query.exec())
            fail(QStringLiteral("Failed to retrieve the users peer keys."), HERE);
        keys.reserve(rowCount(query));
        // The order of columns in the SELECT fixes the indexes 0 to 2. A NULL signature, as in
        // rows older than the two columns, reads as an empty byte array.
        while (query.next())
            keys.insert(DeviceKey(PublicKey::fromBase64(query.value(0).toString()),
                                  ByteArray(query.value(1).toByteArray()), ByteArray(query.value(2).toByteArray())));
    });
    return keys;
}

// Adds a row each time, without looking for duplicates; replaceUserRegistrationToken later refuses
// a user with more than one.
void UserStore::addInvitation(const QByteArray& sealedInvitation, const User& user)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral(
            "INSERT INTO realm_user_invitations(user_id, encrypted_invitation) VALUES(:id, :encrypted_invitation)"));
        query.bindValue(QStringLiteral(":id"), user.id());
        query.bindValue(QStringLiteral(":encrypted_invitation"), sealedInvitation);
        if (!query.exec())
            fail(QStringLiteral("Failed to add encrypted invitation to user."), HERE);
    });
}

// The SELECT has no ORDER BY, so callers should not depend on the order of the list.
List<QByteArray> UserStore::invitations(const User& user) const
{
    std::lock_guard lock(_mutex);
    List<QByteArray> result;
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(
            QStringLiteral("SELECT encrypted_invitation FROM realm_user_invitations WHERE user_id = :user_id"));
        query.bindValue(QStringLiteral(":user_id"), user.id());
        if (!query.exec())
            fail(QStringLiteral("Failed to retrieve the users invitations."), HERE);
        result.reserve(rowCount(query));
        while (query.next())
            result.append(query.value(0).toByteArray());
    });
    return result;
}

void UserStore::removeInvitations(const User& user)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral("DELETE FROM realm_user_invitations WHERE user_id = :user_id"));
        query.bindValue(QStringLiteral(":user_id"), user.id());
        if (!query.exec())
            fail(QStringLiteral("Failed to remove all users invitations"), HERE);
    });
}

// user_id is the primary key, so REPLACE deletes the user's old row, if there is one, and a second
// call overwrites the first.
void UserStore::setUserKey(qint32 id, const UserKey& userKey)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral("REPLACE INTO realm_user_private_keys(user_id, encrypted_private_key, "
                                     "public_key) VALUES(:user_id, :encrypted_private_key, :public_key)"));
        query.bindValue(QStringLiteral(":user_id"), id);
        query.bindValue(QStringLiteral(":encrypted_private_key"), userKey.encryptedPrivateKey());
        query.bindValue(QStringLiteral(":public_key"), userKey.publicKey().encodeBase64());
        if (!query.exec())
            fail(QStringLiteral("Failed to set user key"), HERE);
    });
}

// Returns nothing when no key was set. A stored public key that cannot be decoded throws and does
// not count as missing.
std::optional<UserKey> UserStore::userKey(qint32 id) const
{
    std::lock_guard lock(_mutex);
    std::optional<UserKey> key;
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral(
            "SELECT encrypted_private_key, public_key FROM realm_user_private_keys WHERE user_id = :user_id"));
        query.bindValue(QStringLiteral(":user_id"), id);
        if (!query.exec())
            fail(QStringLiteral("Failed to retrieve user key"), HERE);
        if (query.next())
            key.emplace(query.value(0).toByteArray(), PublicKey::fromBase64(query.value(1).toString()));
    });
    return key;
}

QStringList UserStore::deviceTokens(qint32 id) const
{
    std::lock_guard lock(_mutex);
    QStringList tokens;
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral(
            "SELECT device_token FROM realm_user_device_tokens WHERE user_id = :user_id AND removed = 0"));
        query.bindValue(QStringLiteral(":user_id"), id);
        if (!query.exec())
            fail(QStringLiteral("Failed to retrieve user keys"), HERE);
        tokens.reserve(rowCount(query));
        while (query.next())
            tokens.append(query.value(0).toString());
    });
    return tokens;
}

// Adds a fresh row even if the token is known. After a removal this makes it active again: the old
// row keeps removed = 1 and the new one starts at 0.
void UserStore::addDeviceToken(qint32 id, const QString& deviceToken)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral(
            "INSERT INTO realm_user_device_tokens(user_id, device_token) VALUES(:user_id, :device_token)"));
        query.bindValue(QStringLiteral(":user_id"), id);
        query.bindValue(QStringLiteral(":device_token"), deviceToken);
        if (!query.exec())
            fail(QStringLiteral("Failed to add device token"), HERE);
    });
}

// Flags every row with this user and token, so a token added twice is gone after one call.
void UserStore::removeDeviceToken(qint32 id, const QString& deviceToken)
{
    std::lock_guard lock(_mutex);
    run([&] {
        QSqlQuery query(_connection->database());
        query.prepare(QStringLiteral("UPDATE realm_user_device_tokens SET removed = 1 WHERE user_id = :user_id AND "
                                     "device_token = :device_token"));
        query.bindValue(QStringLiteral(":user_id"), id);
        query.bindValue(QStringLiteral(":device_token"), deviceToken);
        if (!query.exec())
            fail(QStringLiteral("Failed to remove device token"), HERE);
    });
}

// Takes no lock itself, as users() locks _mutex and releases it before returning. The book is a
// snapshot of the users not removed at that moment.
AddressBook UserStore::addressBook()
{
    const List<User> all = users();
    List<AddressBook::Entry> entries;
    entries.reserve(all.size());
    for (User user : all)
        entries.append(AddressBook::Entry(user));
    return AddressBook(entries);
}

} // namespace Realm
