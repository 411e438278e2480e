// The realm server's user registry at 10 000 users: createUser and
// getUserByEmail per second, against the same INSERT and SELECT run by the
// sqlite3 shell on a registry of the same size in the same run (one shell
// process per batch of statements, so the figure is SQLite's own). createUser
// includes sealing the registration key under the code, a password key
// derivation that RegistrationKeyDerivation measures alone; the store's own
// cost is createUser minus that. The shell anchors skip when sqlite3 is not
// installed.
#include "Pylvan/Realm/RegistrationClient.h"
#include "Pylvan/Realm/UserStore.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sodium.h>

namespace {

// The template holds users numbered 0 to 9999, so the inserting benchmarks, which count up from
// this value before each use, start at 10001 and never reuse a template email.
constexpr int registryUsers = 10000;
// Statements per shell process.
constexpr int shellBatch = 200;

void startQt()
{
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does;
    // statics ensure that, and later calls reuse the one application.
    static int argc = 1;
    static char name[] = "bench_RealmUserStoreBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
    // A repeated sodium_init returns 1, so only a real failure, which is negative, aborts.
    if (sodium_init() < 0)
        std::abort();
}

QString insertStatement(int n)
{
    return QStringLiteral("INSERT INTO realm_users(name, email, company, description, secret, created, expires, "
                          "isGuest, encryptedPrivateKey, publicKey, salt) VALUES ('user %1', 'user%1@example.org', "
                          "'Acme', '', '%2', '2026-01-01T00:00:00.000Z', '2026-01-11T00:00:00.000Z', 0, "
                          "randomblob(96), '%3', randomblob(16));")
        .arg(n)
        .arg(QString(43, QLatin1Char('S')) + QString::number(n))
        .arg(QString(43, QLatin1Char('P')));
}

QString selectStatement(int n)
{
    return QStringLiteral("SELECT id, name, email, company, description, secret, created, expires, isRegistered, "
                          "isGuest, encryptedPrivateKey, publicKey, salt, removed FROM realm_users WHERE email = "
                          "'user%1@example.org' AND removed = 0;")
        .arg(n);
}

bool runShell(const QString& path, const QString& statements)
{
    QProcess shell;
    shell.start(QStandardPaths::findExecutable(QStringLiteral("sqlite3")), {QStringLiteral("-batch"), path});
    shell.write(statements.toUtf8());
    // Closing the channel gives the shell end of input once the buffered statements are written;
    // without it the shell would keep waiting for more and the wait below would run to its
    // ten-minute limit.
    shell.closeWriteChannel();
    return shell.waitForFinished(600000) && shell.exitCode() == 0;
}

// A registry file holding registryUsers users, made once per process and
// copied for each benchmark.
const QString& populatedRegistry()
{
    static QTemporaryDir* dir = new QTemporaryDir;
    static const QString path = [] {
        // Creating the store first lays down the realm_users table that the inserts need; the
        // temporary store is gone again before they run.
        const QString file = dir->filePath(QStringLiteral("template.sqlite"));
        { Realm::UserStore::create(file); }
        // One transaction around all the rows means a single commit instead of 10000.
        QString script = QStringLiteral("BEGIN;\n");
        for (int n = 0; n < registryUsers; ++n)
            script += insertStatement(n) + QLatin1Char('\n');
        script += QStringLiteral("COMMIT;\n");
        if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty()) {
            // Without the shell, the same rows through a connection of our own.
            QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
            database.setDatabaseName(file);
            database.open();
            QSqlQuery(database).exec(QStringLiteral("BEGIN"));
            for (int n = 0; n < registryUsers; ++n)
                QSqlQuery(database).exec(insertStatement(n));
            QSqlQuery(database).exec(QStringLiteral("COMMIT"));
        } else if (!runShell(file, script)) {
            std::abort();
        }
        return file;
    }();
    return path;
}

QString freshCopy(QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("users.sqlite"));
    // QFile::copy refuses to overwrite an existing file, so any earlier copy has to go first.
    QFile::remove(path);
    QFile::copy(populatedRegistry(), path);
    return path;
}

// Every run of this function opens its own copy, so it starts from the template's size however
// many users an earlier run added. Copying and opening happen before the timed loop.
void CreateUser(benchmark::State& state)
{
    startQt();
    QTemporaryDir dir;
    Realm::UserStore store = Realm::UserStore::create(freshCopy(dir));
    int n = registryUsers;
    for (auto _ : state) {
        ++n;
        benchmark::DoNotOptimize(store.createUser(QStringLiteral("user %1").arg(n),
                                                  QStringLiteral("user%1@example.org").arg(n),
                                                  QStringLiteral("Acme"), QString(), false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CreateUser)->Unit(benchmark::kMillisecond)->UseRealTime();

void RegistrationKeyDerivation(benchmark::State& state)
{
    startQt();
    for (auto _ : state) {
        // A new token and a new private key are made inside the loop, so their generation is timed
        // along with the derivation.
        const Realm::User::RegistrationToken token = Realm::User::RegistrationToken::makeUserRegistrationToken();
        benchmark::DoNotOptimize(EncryptedPrivateKey(PrivateKey::random(), token.secret()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RegistrationKeyDerivation)->Unit(benchmark::kMillisecond)->UseRealTime();

void ShellInsert(benchmark::State& state)
{
    startQt();
    if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty()) {
        state.SkipWithError("sqlite3 is not installed");
        return;
    }
    QTemporaryDir dir;
    const QString path = freshCopy(dir);
    int n = registryUsers;
    for (auto _ : state) {
        QString script;
        // The script has no BEGIN, so SQLite commits each INSERT separately. Building the text and
        // starting the process are timed too, spread over 200 statements.
        for (int i = 0; i < shellBatch; ++i)
            script += insertStatement(++n) + QLatin1Char('\n');
        if (!runShell(path, script))
            state.SkipWithError("the shell failed");
    }
    state.SetItemsProcessed(state.iterations() * shellBatch);
}
// The work happens in a child process, which this process's CPU time would miss, so wall time is
// the measure.
BENCHMARK(ShellInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void GetUserByEmail(benchmark::State& state)
{
    startQt();
    QTemporaryDir dir;
    Realm::UserStore store = Realm::UserStore::create(freshCopy(dir));
    int n = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 10000, so the walk visits every user once before repeating,
        // in scattered order: 7919, 5838, 3757 and so on.
        n = (n + 7919) % registryUsers;
        if (!store.getUserByEmail(QStringLiteral("user%1@example.org").arg(n)))
            state.SkipWithError("a user was not found");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetUserByEmail)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ShellSelectByEmail(benchmark::State& state)
{
    startQt();
    if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty()) {
        state.SkipWithError("sqlite3 is not installed");
        return;
    }
    QTemporaryDir dir;
    const QString path = freshCopy(dir);
    int n = 0;
    for (auto _ : state) {
        QString script;
        for (int i = 0; i < shellBatch; ++i) {
            // n carries over between batches, so 50 batches of 200 look up all 10000 users once.
            n = (n + 7919) % registryUsers;
            script += selectStatement(n) + QLatin1Char('\n');
        }
        if (!runShell(path, script))
            state.SkipWithError("the shell failed");
    }
    // An iteration is a whole batch, so items per second, not time per iteration, compares with
    // GetUserByEmail.
    state.SetItemsProcessed(state.iterations() * shellBatch);
}
BENCHMARK(ShellSelectByEmail)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
