#include "Support/LogCapture.h"
#include "Wemba/Networking/Support/Certificates.h"

#include "Wemba/Networking/CertificateDatabase.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

namespace CertificateDatabaseTestLocal {

namespace {

using TestCertificates::id;
using TestCertificates::make;

const QDateTime now = QDateTime(QDate(2026, 6, 1), QTime(12, 0, 0), Qt::UTC);

// A database whose clock stands at `now`, and what it emitted.
class CertificateDatabaseTest : public ::testing::Test {
protected:
    CertificateDatabaseTest()
    {
        database.setClock([] { return now; });
        QObject::connect(&database, &CertificateDatabase::certificateUpdated,
                         [this](const PeerCertificate& certificate, PeerCertificate previous) {
                             updates.emplace_back(certificate, previous);
                         });
        QObject::connect(&database, &CertificateDatabase::requestKeys,
                         [this](const Set<PeerKey>& keys) { keyRequests.push_back(keys); });
        QObject::connect(&database, &CertificateDatabase::requestHints,
                         [this](const Set<PeerFilter>& hints) { hintRequests.push_back(hints); });
    }

    CertificateDatabase database;
    std::vector<std::pair<PeerCertificate, PeerCertificate>> updates;
    std::vector<Set<PeerKey>> keyRequests;
    std::vector<Set<PeerFilter>> hintRequests;
    const PrivateKey key = PrivateKey::random();
    const PeerKey peer = key.publicKey();
};

TEST_F(CertificateDatabaseTest, refusesCertificatesMoreThanFiveMinutesAhead)
{
    TestSupport::LogCapture capture;
    EXPECT_FALSE(database.addCertificate(make(key, now.addSecs(301)), false));
    EXPECT_TRUE(capture.contains(Severity::Warning, "Ignoring peer info from the future (301 seconds)"))
        << capture.messages().join("; ").toStdString();
    EXPECT_TRUE(database.peers().isEmpty());
    EXPECT_TRUE(updates.empty());

    EXPECT_TRUE(database.addCertificate(make(key, now.addSecs(300)), false));
    EXPECT_EQ(database.getCertificate(peer).freshness(), now.addSecs(300));

    const PrivateKey own = PrivateKey::random();
    EXPECT_TRUE(database.addCertificate(make(own, now.addSecs(3600)), true)) << "force skips the future check";
    // Far in the past is no fault.
    const PrivateKey old = PrivateKey::random();
    EXPECT_TRUE(database.addCertificate(make(old, now.addYears(-3)), false));
    EXPECT_EQ(database.peers(), (Set<PeerKey>{peer, own.publicKey(), old.publicKey()}));
}

TEST_F(CertificateDatabaseTest, theSameCertificateTwiceIsStoredAndAnnouncedOnce)
{
    const PeerCertificate certificate = make(key, now);
    EXPECT_TRUE(database.addCertificate(certificate, false));
    EXPECT_FALSE(database.addCertificate(certificate, false));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, certificate);
    EXPECT_EQ(updates[0].second, PeerCertificate()) << "a new key is announced with an empty previous certificate";
    EXPECT_EQ(database.getCertificate(peer), certificate);
}

TEST_F(CertificateDatabaseTest, anEquallyFreshCertificateIsRefusedWithoutVerifying)
{
    ASSERT_TRUE(database.addCertificate(make(key, now), false));
    // Unsigned: verifying it would log "Signature is empty".
    const PeerCertificate unsignedSame = make(key, now, {id(8)}, {}, false);
    PeerCertificate signedOther = make(key, now, {id(8)}, {"tcp://h:1"});
    TestSupport::LogCapture capture;
    EXPECT_FALSE(database.addCertificate(unsignedSame, false));
    EXPECT_FALSE(database.addCertificate(signedOther, false));
    EXPECT_TRUE(capture.events().isEmpty()) << capture.messages().join("; ").toStdString();
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(CertificateDatabaseTest, aFresherCertificateReplacesAndAnOlderOneIsRefused)
{
    const PeerCertificate first = make(key, now.addSecs(-60));
    const PeerCertificate newer = make(key, now, {id(3)});
    ASSERT_TRUE(database.addCertificate(first, false));
    EXPECT_TRUE(database.addCertificate(newer, false));
    EXPECT_FALSE(database.addCertificate(make(key, now.addSecs(-30)), false));
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].first, newer);
    EXPECT_EQ(updates[1].second, first);
    EXPECT_EQ(database.getCertificate(peer), newer);
    EXPECT_TRUE(database.peerImplements(peer, "Three", {id(3)}));
}

TEST_F(CertificateDatabaseTest, aNewerInvalidCertificateKeepsTheStoredOne)
{
    const PeerCertificate stored = make(key, now.addSecs(-60));
    ASSERT_TRUE(database.addCertificate(stored, false));
    PeerCertificate forged = make(key, now);
    forged.owner("someone else");
    TestSupport::LogCapture capture;
    EXPECT_FALSE(database.addCertificate(forged, false));
    EXPECT_FALSE(database.addCertificate(forged, true)) << "force still verifies";
    EXPECT_TRUE(capture.contains(Severity::Verbose, "Certificate for " + peer.toTag() + " is invalid"))
        << capture.messages().join("; ").toStdString();
    EXPECT_EQ(database.getCertificate(peer), stored);
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(CertificateDatabaseTest, aMalformedKeyIsRefusedWithItsReason)
{
    PeerCertificate certificate = make(key, now);
    certificate.encodedPeerKey(certificate.encodedPeerKey().left(31));
    TestSupport::LogCapture capture;
    EXPECT_FALSE(database.addCertificate(certificate, false));
    EXPECT_TRUE(capture.contains(Severity::Verbose, "Invalid size byte array for public key"));
    EXPECT_TRUE(database.peers().isEmpty());
}

TEST_F(CertificateDatabaseTest, forceStoresAnEquallyFreshOrOlderCertificate)
{
    ASSERT_TRUE(database.addCertificate(make(key, now), false));
    const PeerCertificate same = make(key, now, {id(5)});
    EXPECT_TRUE(database.addCertificate(same, true));
    const PeerCertificate older = make(key, now.addSecs(-100), {id(6)});
    EXPECT_TRUE(database.addCertificate(older, true));
    EXPECT_EQ(database.getCertificate(peer), older);
    EXPECT_EQ(updates.size(), 3u);
}

TEST_F(CertificateDatabaseTest, storingAWantedKeysCertificateFulfilsTheWish)
{
    database.addWantedKey(peer);
    database.addWantedKey(peer);
    ASSERT_EQ(keyRequests.size(), 2u) << "each call asks again";
    EXPECT_EQ(keyRequests[0], Set<PeerKey>{peer});
    EXPECT_EQ(keyRequests[1], Set<PeerKey>{peer});
    EXPECT_EQ(database.wantedKeys(), Set<PeerKey>{peer});

    EXPECT_FALSE(database.addCertificate(make(key, now.addSecs(400)), false));
    EXPECT_EQ(database.wantedKeys(), Set<PeerKey>{peer}) << "a refused certificate leaves the wish";
    ASSERT_TRUE(database.addCertificate(make(key, now), false));
    EXPECT_TRUE(database.wantedKeys().isEmpty());

    database.addWantedKey(peer);
    EXPECT_EQ(keyRequests.size(), 2u) << "a stored key is not requested";
    EXPECT_TRUE(database.wantedKeys().isEmpty());
}

TEST_F(CertificateDatabaseTest, setWantedHintsAnnouncesOnlyAddedFilters)
{
    const PeerFilter a(Set<PeerKey>{PrivateKey::random().publicKey()}, 0.001);
    const PeerFilter b(Set<PeerKey>{PrivateKey::random().publicKey()}, 0.001);
    database.setWantedHints({a});
    database.setWantedHints({a});
    database.setWantedHints({a, b});
    database.setWantedHints({b});
    ASSERT_EQ(hintRequests.size(), 2u);
    EXPECT_EQ(hintRequests[0], Set<PeerFilter>{a});
    EXPECT_EQ(hintRequests[1], Set<PeerFilter>{b});
    EXPECT_EQ(database.wantedHints(), Set<PeerFilter>{b});
    database.setWantedHints({});
    EXPECT_TRUE(database.wantedHints().isEmpty());
    EXPECT_EQ(hintRequests.size(), 2u);
}

TEST_F(CertificateDatabaseTest, readsAnswerForStoredKeysOnly)
{
    const PrivateKey other = PrivateKey::random();
    const PrivateKey absent = PrivateKey::random();
    const PeerCertificate mine = make(key, now, {id(1), id(2)});
    const PeerCertificate theirs = make(other, now, {id(3)});
    ASSERT_TRUE(database.addCertificate(mine, false));
    ASSERT_TRUE(database.addCertificate(theirs, false));

    EXPECT_EQ(database.getCertificate(absent.publicKey()), PeerCertificate());
    EXPECT_FALSE(database.peerImplements(absent.publicKey(), "Empty", {}));
    EXPECT_EQ(database.getCertificates({peer, absent.publicKey()}), QSet<PeerCertificate>{mine});
    EXPECT_EQ(database.getCertificates({peer, other.publicKey()}), (QSet<PeerCertificate>{mine, theirs}));
    EXPECT_THROW(database.getCachedCertificate(absent.publicKey()), RuntimeException);
    EXPECT_EQ(database.getCachedCertificate(peer).certificate, mine);

    EXPECT_TRUE(database.peerImplements(peer, "OneTwo", {id(1), id(2)}));
    EXPECT_FALSE(database.peerImplements(other.publicKey(), "OneTwo", {id(1), id(2)}));
    EXPECT_EQ(database.peersImplementing("OneTwo", {id(1), id(2)}), Set<PeerKey>{peer});
    EXPECT_EQ(database.peersImplementing("Three", {id(3)}), Set<PeerKey>{other.publicKey()});
    EXPECT_EQ(database.peersImplementing("Nothing", {}), (Set<PeerKey>{peer, other.publicKey()}));

    EXPECT_EQ(database.peersMatching(PeerFilter(Set<PeerKey>{peer, absent.publicKey()}, 0.001)), Set<PeerKey>{peer});
    EXPECT_TRUE(database.peersMatching(PeerFilter()).isEmpty());
}

class RecordingListener : public CertificateListener {
public:
    RecordingListener(CertificateDatabase& database, std::vector<QString>* log)
        : CertificateListener(database), _log(log)
    {
    }
    void certificateUpdated(const PeerCertificate& certificate) override
    {
        _log->push_back("certificate " + certificate.peerKey().toTag());
        // Listeners may call back into the database.
        _log->push_back(QString::number(_database.peers().size()));
    }
    void requestKeys(const Set<PeerKey>& keys) override { _log->push_back("keys " + keys.someElement().toTag()); }

private:
    std::vector<QString>* _log;
};

// The default requestKeys and requestHints do nothing.
class QuietListener : public CertificateListener {
public:
    using CertificateListener::CertificateListener;
    void certificateUpdated(const PeerCertificate&) override { ++updates; }
    int updates = 0;
};

TEST_F(CertificateDatabaseTest, listenersHearLaterOnTheirOwnThread)
{
    std::vector<QString> log;
    RecordingListener& listener = database.addListener<RecordingListener>(&log);
    QuietListener& quiet = database.addListener<QuietListener>();
    EXPECT_EQ(listener.parent(), &database);

    ASSERT_TRUE(database.addCertificate(make(key, now), false));
    database.addWantedKey(PrivateKey::random().publicKey());
    database.setWantedHints({PeerFilter(Set<PeerKey>{peer}, 0.001)});
    EXPECT_TRUE(log.empty()) << "queued, never inside the call";
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "certificate " + peer.toTag());
    EXPECT_EQ(log[1], "1");
    EXPECT_TRUE(log[2].startsWith("keys "));
    EXPECT_EQ(quiet.updates, 1);
}

// Keys minted by the thousand must not fill memory: beyond the capacity the
// least recently stored certificate that nobody keeps is dropped.
TEST(CertificateDatabaseCapacity, dropsTheOldestUnkeptCertificates)
{
    CertificateDatabase database(nullptr, 4);
    database.setClock([] { return now; });
    std::vector<PrivateKey> keys;
    for (int i = 0; i < 9; ++i)
        keys.push_back(PrivateKey::random());
    const auto peerOf = [&](int i) { return PeerKey(keys[std::size_t(i)].publicKey()); };

    database.pin(peerOf(0));
    database.setRetention([&](const PeerKey& key) { return key == peerOf(1); });
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(database.addCertificate(make(keys[std::size_t(i)], now.addSecs(-100)), false));
    // Five held with room for four: the oldest unkept (2) went.
    EXPECT_EQ(database.peers(), (Set<PeerKey>{peerOf(0), peerOf(1), peerOf(3), peerOf(4)}));

    // A renewed certificate counts as recently stored.
    ASSERT_TRUE(database.addCertificate(make(keys[3], now), false));
    ASSERT_TRUE(database.addCertificate(make(keys[5], now), false));
    EXPECT_EQ(database.peers(), (Set<PeerKey>{peerOf(0), peerOf(1), peerOf(3), peerOf(5)}));

    // The first certificate of a dropped key is stored again as new.
    ASSERT_TRUE(database.addCertificate(make(keys[2], now), false));
    EXPECT_EQ(database.peers(), (Set<PeerKey>{peerOf(0), peerOf(1), peerOf(5), peerOf(2)}));

    // With every older one kept, the excess stays rather than dropping a kept key.
    database.setRetention([](const PeerKey&) { return true; });
    for (int i = 6; i < 9; ++i)
        ASSERT_TRUE(database.addCertificate(make(keys[std::size_t(i)], now), false));
    EXPECT_EQ(database.peers().size(), 7);
}

} // namespace

} // namespace CertificateDatabaseTestLocal
