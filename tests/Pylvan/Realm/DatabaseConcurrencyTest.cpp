// The realm database read from pool threads (realms(), realm() and
// checkVersion, as the realm client service calls them) while registrations
// end on the main thread, taking realms into the table and writing their
// files. Written for ThreadSanitizer; it runs under AddressSanitizer too.
#include "Pylvan/Realm/Support/DatabaseTesting.h"

#include "Support/Thrown.h"

#include <QtConcurrent>

#include <atomic>

namespace DatabaseConcurrencyTestLocal {

using DatabaseTesting::RealmDatabaseTest;
using TestSupport::failureOf;

namespace {

TEST_F(RealmDatabaseTest, ReadersOnThePoolWhileRegistrationsEndOnTheMainThread)
{
    const PeerKey loaded = RealmTesting::newPeer();
    RealmTesting::writeRealmFiles(realmDir(loaded), RealmTesting::configJson(loaded), RealmTesting::userJson());
    Realm::Database& db = open(VersionNumber(2, 1, 8, ""));
    std::atomic<int> versionSignals{0};
    QObject::connect(&db, &Realm::Database::versionStateChanged, &db, [&] { ++versionSignals; },
                     Qt::DirectConnection);

    constexpr int registrations = 40;
    QList<PeerKey> registered;
    for (int i = 0; i < registrations; ++i)
        registered.append(RealmTesting::newPeer());

    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    QThreadPool readers;
    readers.setMaxThreadCount(4);
    QList<QFuture<void>> running;
    for (int t = 0; t < 4; ++t)
        running.append(QtConcurrent::run(&readers, [&, t] {
            while (!done) {
                const QList<std::reference_wrapper<Realm::Realm>> realms = db.realms();
                for (int i = 1; i < realms.size(); ++i)
                    EXPECT_TRUE(realms[i - 1].get().peerKey() < realms[i].get().peerKey());
                for (const PeerKey& key : registered) {
                    if (const auto realm = db.realm(key)) {
                        EXPECT_EQ(realm->get().peerKey(), key);
                    }
                }
                // checkVersion on every realm the table holds now.
                for (const Realm::Realm& realm : realms)
                    db.checkVersion(realm);
                if (t == 0)
                    seen = realms.size();
            }
        }));

    for (int i = 0; i < registrations; ++i) {
        Promise<std::reference_wrapper<Realm::Realm>> promise;
        const PeerKey& key = registered[i];
        QJsonObject config = RealmTesting::configJson(key);
        // Every other realm's minimum lies above this version: the verdict
        // keeps moving between realms.
        if (i % 2)
            config.insert("minimum_supported_version", "3.0.0");
        db.registered(promise, Realm::Database::Registration(key), key,
                      QJsonObject{{"config", config}, {"user", RealmTesting::userJson()}});
        ASSERT_EQ(failureOf(promise.future()), QString());
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(pumpUntil([&] { return seen == registrations + 1; }));
    done = true;
    for (QFuture<void>& future : running)
        future.waitForFinished();

    EXPECT_EQ(db.realms().size(), registrations + 1);
    for (const PeerKey& key : registered) {
        EXPECT_TRUE(keys.contains(key));
        EXPECT_TRUE(routers.routers().contains(key));
    }
    EXPECT_EQ(db.keptVersionInfo().versionState, Realm::Database::Unsupported);
}

} // namespace

} // namespace DatabaseConcurrencyTestLocal
