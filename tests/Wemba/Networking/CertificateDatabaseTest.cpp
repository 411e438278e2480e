/*
 * Tests what CertificateDatabase accepts, announces, answers and drops. A certificate offered to
 * addCertificate is checked for its freshness against the clock and the known one, for its size
 * and for its signature; force skips these checks except the signature. A stored certificate
 * replaces its predecessor, clears the wish for its key and is announced together with the one it
 * replaced. Signals reach the fixture inside the call, while listeners are called later from the
 * event queue. The capacity tests then follow which certificates make room, and what is remembered
 * of a dropped key.
 */
#include "Support/LogCapture.h"
#include "Wemba/Networking/Support/Certificates.h"

#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace CertificateDatabaseTestLocal {

namespace {

using TestCertificates::id;
using TestCertificates::make;

// Fixed, so that offsets such as 300 and 301 seconds fall exactly on either side of a limit
// however long the tests run.
const QDateTime now = QDateTime(QDate(2026, 6, 1), QTime(12, 0, 0), Qt::UTC);

// A database whose clock stands at `now`, and what it emitted.
class CertificateDatabaseTest : public ::testing::Test {
protected:
    CertificateDatabaseTest()
    {
        database.setClock([] { return now; });
        // Lambdas connected without a receiver run inside the emitting call, so the tests can read
        // these vectors right after addCertificate or addWantedKey returns.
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

// The limit is inclusive: 300 seconds ahead is stored, while 301 is refused with a warning and
// leaves neither an entry nor an announcement.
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
    // Properly signed and with other content, yet refused all the same: at equal freshness the
    // certificate already stored wins.
    PeerCertificate signedOther = make(key, now, {id(8)}, {"tcp://h:1"});
    TestSupport::LogCapture capture;
    EXPECT_FALSE(database.addCertificate(unsignedSame, false));
    EXPECT_FALSE(database.addCertificate(signedOther, false));
    // The empty log is the evidence that freshness is compared before the costly signature check.
    EXPECT_TRUE(capture.events().isEmpty()) << capture.messages().join("; ").toStdString();
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(CertificateDatabaseTest, aFresherCertificateReplacesAndAnOlderOneIsRefused)
{
    const PeerCertificate first = make(key, now.addSecs(-60));
    const PeerCertificate newer = make(key, now, {id(3)});
    ASSERT_TRUE(database.addCertificate(first, false));
    EXPECT_TRUE(database.addCertificate(newer, false));
    // Fresher than the first certificate at -60 but older than the one now stored at 0, so -30
    // comes too late.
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
    // Changing a field after signing breaks the signature, while the freshness still beats the
    // stored one, so only verification can refuse it.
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
    // CachedPeerCertificate throws for a key of the wrong length; here the caller gets false and
    // the reason goes to the log.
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
    // Each call replaces the whole set, and only the difference is requested: {a} asks for a, {a}
    // again for nothing, {a, b} for b, and {b} or the empty set for nothing, since they only
    // remove.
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
    // An absent key does not implement even the empty set, although both stored ones do, as the
    // question about Nothing below shows.
    EXPECT_FALSE(database.peerImplements(absent.publicKey(), "Empty", {}));
    EXPECT_EQ(database.getCertificates({peer, absent.publicKey()}), QSet<PeerCertificate>{mine});
    EXPECT_EQ(database.getCertificates({peer, other.publicKey()}), (QSet<PeerCertificate>{mine, theirs}));
    // Unlike getCertificate, which returns an empty certificate for an absent key, this one
    // throws, so callers must know that the key is stored or be ready to catch.
    EXPECT_THROW(database.getCachedCertificate(absent.publicKey()), RuntimeException);
    EXPECT_EQ(database.getCachedCertificate(peer).certificate, mine);

    EXPECT_TRUE(database.peerImplements(peer, "OneTwo", {id(1), id(2)}));
    // Both peers are asked under the name OneTwo and get different answers, since remembered
    // answers belong to a certificate and not to the database.
    EXPECT_FALSE(database.peerImplements(other.publicKey(), "OneTwo", {id(1), id(2)}));
    EXPECT_EQ(database.peersImplementing("OneTwo", {id(1), id(2)}), Set<PeerKey>{peer});
    EXPECT_EQ(database.peersImplementing("Three", {id(3)}), Set<PeerKey>{other.publicKey()});
    EXPECT_EQ(database.peersImplementing("Nothing", {}), (Set<PeerKey>{peer, other.publicKey()}));

    EXPECT_EQ(database.peersMatching(PeerFilter(Set<PeerKey>{peer, absent.publicKey()}, 0.001)), Set<PeerKey>{peer});
    // A default-constructed filter matches no key, rather than every key.
    EXPECT_TRUE(database.peersMatching(PeerFilter()).isEmpty());
}

// Writes what it hears into a log that the test can read. addListener supplies the database
// argument and the test passes the rest.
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

// Delivery takes two steps: the calls only post events, and the listeners run when the test sends
// these, since no event loop runs here. Neither listener overrides requestHints, so the hints
// leave no trace and the log holds three entries: two for the certificate and one for the wanted
// key.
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
    // Key 0 is kept by pinning and key 1 by the retention function, two independent ways; the
    // other keys compete for the two places left.
    database.setRetention([&](const PeerKey& key) { return key == peerOf(1); });
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(database.addCertificate(make(keys[std::size_t(i)], now.addSecs(-100)), false));
    // Five held with room for four: the oldest unkept (2) went.
    EXPECT_EQ(database.peers(), (Set<PeerKey>{peerOf(0), peerOf(1), peerOf(3), peerOf(4)}));

    // A renewed certificate counts as recently stored.
    ASSERT_TRUE(database.addCertificate(make(keys[3], now), false));
    // Renewing 3 put it behind 4 in the order of dropping, so storing 5 pushes out 4.
    ASSERT_TRUE(database.addCertificate(make(keys[5], now), false));
    EXPECT_EQ(database.peers(), (Set<PeerKey>{peerOf(0), peerOf(1), peerOf(3), peerOf(5)}));

    // The first certificate of a dropped key is stored again as new.
    ASSERT_TRUE(database.addCertificate(make(keys[2], now), false));
    // Storing 2 again drops 3, now the oldest unkept. Key 2 is offered 100 seconds fresher than
    // when it was dropped; an equally fresh certificate would be refused.
    EXPECT_EQ(database.peers(), (Set<PeerKey>{peerOf(0), peerOf(1), peerOf(5), peerOf(2)}));

    // With every older one kept, the excess stays rather than dropping a kept key.
    database.setRetention([](const PeerKey&) { return true; });
    for (int i = 6; i < 9; ++i)
        ASSERT_TRUE(database.addCertificate(make(keys[std::size_t(i)], now), false));
    EXPECT_EQ(database.peers().size(), 7);
}

// A certificate of the key whose document (with type identifier) has about
// the given size, padded by an extension.
PeerCertificate ofSize(const PrivateKey& key, const QDateTime& freshness, int bytes, bool sign = true)
{
    PeerCertificate certificate = make(key, freshness, {id(1), id(2)}, {}, false);
    // The base is the unsigned document plus room for the signature still to come, and the filler
    // makes up the difference. Asking for less than the base gives an empty filler, so the result
    // is then larger than requested.
    const int base = ModelToBix::convert(certificate, true).size() + PublicKey::signedDigestBytes + 8;
    certificate.extensions({QByteArray(std::max(bytes - base, 0), 'x')});
    // Signing comes last, because a change made after signing can break the signature, as the
    // forged certificate above shows.
    if (sign)
        certificate.sign(key);
    return certificate;
}

// The own certificate (stored forced) and a member's (named by the retention
// function) stay through any flood; the unkept ones keep within the bounds.
TEST(CertificateDatabaseBounds, aFloodKeepsTheOwnAndTheRetainedCertificates)
{
    CertificateDatabase database(nullptr, 4);
    database.setClock([] { return now; });
    const PrivateKey own = PrivateKey::random(), member = PrivateKey::random();
    ASSERT_TRUE(database.addCertificate(make(own, now.addSecs(-100)), true));
    ASSERT_TRUE(database.addCertificate(make(member, now.addSecs(-100)), false));
    // The function is set after the member's certificate was stored and still protects it:
    // retention is asked when room is needed, not when a certificate arrives.
    database.setRetention([key = PeerKey(member.publicKey())](const PeerKey& k) { return k == key; });
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(database.addCertificate(make(PrivateKey::random(), now), false));
    // The own and the member's certificate take two of the four places, which leaves two for the
    // last of the twenty strangers.
    EXPECT_EQ(database.size(), 4);
    EXPECT_NE(database.getCertificate(own.publicKey()), PeerCertificate());
    EXPECT_NE(database.getCertificate(member.publicKey()), PeerCertificate());
}

// Follows key b through drop, refusal, renewal and forgetting. When b is dropped, the database
// remembers its freshness of -50 seconds, so -100, -60 and -50 are refused as if it were still
// stored, and only something fresher such as -10 gets in. Without that memory, old certificates
// could return after a drop and cost a signature check each time.
TEST(CertificateDatabaseBounds, aDroppedKeysOlderCertificateIsRefusedUncheckedUntilTheKeyIsForgotten)
{
    const int capacity = 2;
    CertificateDatabase database(nullptr, capacity);
    database.setClock([] { return now; });
    const PrivateKey b = PrivateKey::random();
    const PeerCertificate older = make(b, now.addSecs(-100));
    const PeerCertificate current = make(b, now.addSecs(-50));
    ASSERT_TRUE(database.addCertificate(older, false));
    ASSERT_TRUE(database.addCertificate(current, false));
    // Both certificates of b share one place, so the first stranger takes the second place and the
    // next one drops b.
    for (int i = 0; i < capacity; ++i)
        ASSERT_TRUE(database.addCertificate(make(PrivateKey::random(), now), false));
    ASSERT_EQ(database.getCertificate(b.publicKey()), PeerCertificate()) << "the flood pushed it out";

    TestSupport::LogCapture capture;
    EXPECT_FALSE(database.fresherThanKnown(older));
    EXPECT_FALSE(database.addCertificate(older, false));
    EXPECT_FALSE(database.addCertificate(current, false)) << "equally fresh";
    // Unsigned: a signature check would log "Signature is empty".
    EXPECT_FALSE(database.addCertificate(make(b, now.addSecs(-60), {id(1)}, {}, false), false));
    EXPECT_TRUE(capture.events().isEmpty()) << capture.messages().join("; ").toStdString();
    EXPECT_EQ(database.getCertificate(b.publicKey()), PeerCertificate());

    // A fresher one is stored, and is then the one to beat.
    const PeerCertificate newer = make(b, now.addSecs(-10));
    EXPECT_TRUE(database.fresherThanKnown(newer));
    ASSERT_TRUE(database.addCertificate(newer, false));
    EXPECT_FALSE(database.addCertificate(current, false));

    // The memory is bounded: after as many later drops as it holds, the key
    // is forgotten.
    for (int i = 0; i < capacity; ++i)
        ASSERT_TRUE(database.addCertificate(make(PrivateKey::random(), now), false));
    ASSERT_EQ(database.getCertificate(b.publicKey()), PeerCertificate());
    // The newer certificate raised the remembered freshness to -10, so -50 is still refused after
    // the second drop.
    EXPECT_FALSE(database.addCertificate(current, false));
    // The database is full, so each store drops one key. After capacity * RememberedPerCapacity
    // further drops the memory of b has been displaced, and current is accepted although a fresher
    // one was once stored.
    for (int i = 0; i < capacity * CertificateDatabase::RememberedPerCapacity; ++i)
        ASSERT_TRUE(database.addCertificate(make(PrivateKey::random(), now), false));
    EXPECT_TRUE(database.addCertificate(current, false));
}

TEST(CertificateDatabaseBounds, theUnkeptCertificatesStayWithinTheByteCapacity)
{
    const int block = CertificateDatabase::StorageBlockBytes;
    const qint64 byteCapacity = 10 * block;
    // A count limit of 100 is out of reach for the 13 certificates stored here, so the bytes alone
    // decide.
    CertificateDatabase database(nullptr, 100, byteCapacity);
    database.setClock([] { return now; });

    struct Case {
        int bytes;
        qint64 cost;
    };
    // Costs are rounded up to whole blocks: one byte costs a block, and one byte over a block
    // costs two. The largest permitted size is a whole number of blocks and costs exactly itself.
    for (const Case& c : {Case{1, block}, Case{block, block}, Case{block + 1, 2 * block},
                          Case{CertificateDatabase::MaxCertificateBytes, CertificateDatabase::MaxCertificateBytes}})
        EXPECT_EQ(CertificateDatabase::storageCost(c.bytes), c.cost) << c.bytes;

    // The own certificate may be larger than others and is kept. It counts:
    // beyond the capacity on its own, it leaves room for the newest only.
    const PrivateKey own = PrivateKey::random();
    // Three times the usual size limit is accepted below because the certificate is stored forced;
    // an unforced one of that size would be refused.
    const PeerCertificate large = ofSize(own, now, 3 * CertificateDatabase::MaxCertificateBytes);
    ASSERT_TRUE(database.addCertificate(large, true));
    const qint64 ownCost = CertificateDatabase::storageCost(ModelToBix::convert(large, true).size());
    ASSERT_GT(ownCost, byteCapacity);
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(database.addCertificate(ofSize(PrivateKey::random(), now, 6000), false));
    EXPECT_EQ(database.size(), 2);
    // A certificate of about 6000 bytes costs two blocks. Only the newest of the twelve remains
    // beside the own one, which already exceeds the capacity by itself.
    EXPECT_EQ(database.storedBytes(), ownCost + 2 * block);
    EXPECT_EQ(database.getCertificate(own.publicKey()), large);

    CertificateDatabase unkept(nullptr, 100, byteCapacity);
    unkept.setClock([] { return now; });
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(unkept.addCertificate(ofSize(PrivateKey::random(), now, 6000), false));
    // With nothing kept, ten blocks divided by two per certificate leave room for five of the
    // twelve.
    EXPECT_EQ(unkept.size(), 5);
    EXPECT_EQ(unkept.storedBytes(), byteCapacity);
}

TEST(CertificateDatabaseBounds, anOversizedCertificateIsRefusedBeforeTheSignatureCheck)
{
    CertificateDatabase database;
    database.setClock([] { return now; });
    const PrivateKey key = PrivateKey::random();
    const int largest = CertificateDatabase::MaxCertificateBytes;
    const PeerCertificate fits = ofSize(key, now.addSecs(-10), largest);
    ASSERT_LE(ModelToBix::convert(fits, true).size(), largest);
    EXPECT_TRUE(database.addCertificate(fits, false));

    TestSupport::LogCapture capture;
    // Unsigned: a signature check would log "Signature is empty".
    const PeerCertificate oversized = ofSize(key, now, largest + 200, false);
    ASSERT_GT(ModelToBix::convert(oversized, true).size(), largest);
    EXPECT_FALSE(database.addCertificate(oversized, false));
    EXPECT_TRUE(capture.contains(Severity::Verbose, "Certificate for " + key.publicKey().toTag() + " is too large"))
        << capture.messages().join("; ").toStdString();
    EXPECT_EQ(capture.count(Severity::Error), 0) << capture.messages().join("; ").toStdString();
    EXPECT_EQ(database.getCertificate(key.publicKey()), fits);
}

// What a device's certificate takes: addresses on two interfaces over every
// transport, through four routers, and three hundred procedures.
TEST(CertificateDatabaseBounds, aDeviceCertificateFitsTheSizeLimitManyTimesOver)
{
    const PrivateKey key = PrivateKey::random();
    QStringList addresses;
    // Four hosts times four schemes give 16 addresses, and the routed ones below make it 20. In
    // the link-local address, %25 is the encoded percent sign in front of the interface name.
    for (const QString& host : {QStringLiteral("192.168.178.23"), QStringLiteral("10.17.0.5"),
                                QStringLiteral("[2001:db8:4711:0:1c2d:3e4f:5a6b:7c8d]"),
                                QStringLiteral("[fe80::1c2d:3e4f:5a6b:7c8d%25wlp2s0]")})
        for (const QString& scheme : {QStringLiteral("tcp"), QStringLiteral("tls"), QStringLiteral("utp"),
                                      QStringLiteral("http")})
            addresses.append(scheme + "://" + host + ":40123");
    for (int i = 0; i < 4; ++i)
        addresses.append(TestCertificates::routed("/" + PrivateKey::random().publicKey().encodeBase64() + "/" +
                                                  key.publicKey().encodeBase64()));
    RPC::ProcedureIds procedures;
    for (int i = 0; i < 300; ++i) {
        RPC::ProcedureId procedure;
        for (std::size_t j = 0; j < procedure.size(); ++j)
            procedure[j] = static_cast<unsigned char>(i * 31 + int(j) * 7);
        procedures.insert(procedure);
    }
    const PeerCertificate device = make(key, now, procedures, addresses);
    ASSERT_TRUE(device.verify());
    const int bytes = ModelToBix::convert(device, true).size();
    // Five such certificates must fit into the limit for one, which leaves room for devices with
    // more addresses or procedures.
    EXPECT_LE(5 * bytes, CertificateDatabase::MaxCertificateBytes) << bytes << " bytes";
}

} // namespace

} // namespace CertificateDatabaseTestLocal
