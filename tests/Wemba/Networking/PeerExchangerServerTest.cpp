/*
 * Tests the server side of the peer exchange, mostly by calling its handlers directly and, for
 * threading and request size, by dispatching encoded requests through a protocol map. The
 * fixture's server reads its time from a counter that the test sets, so the limits per minute are
 * crossed without waiting. Pushes are followed through two kinds of limit, one on the key being
 * pushed and one on the caller pushing it; a push that is dropped gets the same answer as one that
 * is stored. The last tests show that an oversized key request is refused on its declared count,
 * before its keys are decoded.
 */
#include "Support/Certificates.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Support/FakeConnection.h"

#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerExchangerServer.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/Bix.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

namespace PeerExchangerServerTestLocal {

using TestSupport::thrownMessage;
using TestCertificates::make;

namespace {

// A database holding this device's and two other certificates, and a server
// over it whose limiter runs on a clock the test moves.
class PeerExchangerServerTest : public ::testing::Test {
protected:
    PeerExchangerServerTest()
    {
        // All three start with the same freshness, so a later push of any of these keys has to be
        // newer than start to be stored.
        for (const PrivateKey* key : {&own, &a, &b})
            database.addCertificate(make(*key, start), false);
        // Connected after the three certificates are stored, so they are not counted. Without a
        // context object the lambda runs in whichever thread emits the signal, which the atomic
        // counter allows for.
        QObject::connect(&database, &CertificateDatabase::certificateUpdated,
                         [this](const PeerCertificate&, const PeerCertificate&) { ++updates; });
    }

    // Each call makes a new server over the same database. The limit is the number of stored
    // pushes that one key may have per minute. The lambda holds its own reference to the clock, so
    // the clock lives as long as the server can ask for it.
    std::unique_ptr<PeerExchangerServer> server(int limit)
    {
        return std::make_unique<PeerExchangerServer>(database, own.publicKey(), limit, nullptr,
                                                     [clock = clockMs] { return clock->load(); });
    }

    // Certificates of the key, each one second fresher than the last.
    PeerCertificate next(const PrivateKey& key) { return make(key, start.addSecs(++serial)); }

    // An hour back, so that offsets such as the 1000 seconds of the forged certificate below still
    // give a time in the past.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-3600);
    const PrivateKey own = PrivateKey::random();
    const PrivateKey a = PrivateKey::random();
    const PrivateKey b = PrivateKey::random();
    const PeerKey caller = PrivateKey::random().publicKey();
    CertificateDatabase database;
    // In milliseconds. It moves only when a test stores a new value, so all pushes between two
    // such stores happen at the same instant.
    std::shared_ptr<std::atomic<qint64>> clockMs = std::make_shared<std::atomic<qint64>>(0);
    std::atomic<int> updates{0};
    // Shared by all keys: after next(a) gives start + 1 s, next(b) gives start + 2 s. Each key's
    // certificates still only get fresher, and the first is already newer than the one the fixture
    // stored.
    int serial = 0;
};

Set<QByteArray> encode(std::initializer_list<PeerKey> keys)
{
    Set<QByteArray> encoded;
    for (const PeerKey& key : keys)
        encoded.insert(key.encode());
    return encoded;
}

// Collecting into a set keeps the comparisons independent of the order in which the server lists
// its answer.
Set<PeerKey> keysOf(const ExchangeResponse& response)
{
    Set<PeerKey> keys;
    for (const PeerCertificate& certificate : response.peers())
        keys.insert(certificate.peerKey());
    return keys;
}

} // namespace

TEST_F(PeerExchangerServerTest, GetPeerCertificateAnswersTheHeldOnes)
{
    auto s = server(30);
    const PeerKey unknown = PrivateKey::random().publicKey();
    struct Case {
        Set<QByteArray> asked;
        Set<PeerKey> answered;
    };
    // An unknown key is left out of the answer and does not fail the request, an empty request
    // gets an empty answer, and the own key is served like the others.
    for (const Case& c : {Case{encode({a.publicKey(), b.publicKey(), unknown}), {a.publicKey(), b.publicKey()}},
                          Case{encode({unknown}), {}}, Case{{}, {}},
                          Case{encode({own.publicKey()}), {own.publicKey()}}}) {
        const ExchangeResponse response = s->getPeerCertificate(caller, PeerCertificateRequest(c.asked));
        EXPECT_EQ(keysOf(response), c.answered);
        for (const PeerCertificate& certificate : response.peers())
            EXPECT_EQ(certificate, database.getCertificate(certificate.peerKey()));
    }
    // One entry of 31 bytes fails the whole request, although the valid key beside it is held.
    EXPECT_EQ(thrownMessage([&] {
                  s->getPeerCertificate(caller, PeerCertificateRequest({a.publicKey().encode(), QByteArray(31, 'k')}));
              }),
              QStringLiteral("Invalid size byte array for public key"));
}

TEST_F(PeerExchangerServerTest, FilteredPeersAnswersTheMatchingKeysAndRefusesUnusableFilters)
{
    auto s = server(30);
    // The caller is in the filter too, but its certificate is not held. An answer of three keys
    // therefore shows that the filter is applied to the held keys and nothing is added from
    // elsewhere.
    const PeerFilter all({own.publicKey(), a.publicKey(), b.publicKey(), caller}, 0.0001);
    EXPECT_EQ(s->filteredPeers(caller, FilterRequest(all.serialize())).encodedPeers(),
              encode({own.publicKey(), a.publicKey(), b.publicKey()}))
        << "every held key, the own one included";
    const PeerFilter one({a.publicKey()}, 0.0001);
    const Set<QByteArray> matched = s->filteredPeers(caller, FilterRequest(one.serialize())).encodedPeers();
    // A filter of hashed bits can also match keys it was not built from, so only the presence of
    // this key is checked and not the exact set.
    EXPECT_TRUE(matched.contains(a.publicKey().encode()));

    // A hash count of a billion would walk a billion positions per held key.
    const QByteArray bits(64, '\xff');
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // The shift binds tighter than the or, so the second count is 2^40 + 3, whose low 32 bits are
    // just 3. A reader that narrowed the count would take it for a usable one. The other cases
    // lack hash functions, bits, or everything.
    for (const Case& c : {Case{"huge hash count", Bix::writeUint(1000000000) + bits},
                          Case{"hash count beyond 32 bits", Bix::writeUint(quint64(1) << 40 | 3) + bits},
                          Case{"no hash function", Bix::writeUint(0) + bits}, Case{"no bits", Bix::writeUint(3)},
                          Case{"empty", QByteArray()}})
        EXPECT_EQ(thrownMessage([&] { s->filteredPeers(caller, FilterRequest(c.bytes)); }),
                  QStringLiteral("Invalid peer filter"))
            << c.what;
}

// The limit counts stored pushes by the key they carry. Each step below uses up, spares or frees a
// place among the thirty.
TEST_F(PeerExchangerServerTest, StoredPushesOfOneKeyAreLimitedPerMinute)
{
    auto s = server(30);
    const PeerCertificate ownCertificate = database.getCertificate(own.publicKey());
    updates = 0;
    // Pushes at 0, 100 and so on up to 2800 ms, one short of the limit, so that a single place is
    // left for the checks that follow.
    for (int i = 0; i < 29; ++i) {
        *clockMs = i * 100;
        EXPECT_EQ(s->updatePeerCertificate(caller, next(a)), ownCertificate) << "the own certificate answers";
    }
    EXPECT_EQ(updates, 29);

    // Stale, equal and invalid pushes do not count.
    TestSupport::LogCapture capture;
    // Made without a signature but fresher than anything held, so it can only be refused for its
    // signature and not for its age.
    const PeerCertificate forged = make(a, start.addSecs(1000), {TestCertificates::id(9)}, {}, false);
    for (const PeerCertificate& refused : {make(a, start), database.getCertificate(a.publicKey()), forged})
        EXPECT_EQ(s->updatePeerCertificate(caller, refused), ownCertificate);
    EXPECT_EQ(updates, 29);
    // Had any of the three refused pushes been counted, this one would already be over the limit.
    const PeerCertificate latest = next(a);
    s->updatePeerCertificate(caller, latest);
    EXPECT_EQ(database.getCertificate(a.publicKey()), latest) << "the thirtieth is stored";
    EXPECT_EQ(capture.count(Severity::Notice), 0);

    const PeerCertificate dropped = next(a);
    // The caller cannot tell from the answer that its push was dropped; only the notice in the log
    // shows it.
    EXPECT_EQ(s->updatePeerCertificate(caller, dropped), ownCertificate);
    EXPECT_TRUE(capture.contains(Severity::Notice,
                                 QStringLiteral("Refresh limit reached for peer certificate from ") +
                                     a.publicKey().toTag()))
        << capture.messages().join("; ").toStdString();
    EXPECT_EQ(database.getCertificate(a.publicKey()), latest);

    // Other keys go on.
    const PeerCertificate other = next(b);
    // The caller here is a, whose own key has just reached its limit. The push is stored all the
    // same, since this limit belongs to the key pushed and not to the one pushing.
    s->updatePeerCertificate(a.publicKey(), other);
    EXPECT_EQ(database.getCertificate(b.publicKey()), other);

    // Once the first counted push is more than a minute old, one more.
    *clockMs = 60001;
    // At 60001 ms the push made at 0 ms has dropped out, which leaves 29 counted and one place.
    // The next oldest, made at 100 ms, is 59901 ms old and still counts, so the push after this
    // one is refused.
    const PeerCertificate admitted = next(a);
    s->updatePeerCertificate(caller, admitted);
    EXPECT_EQ(database.getCertificate(a.publicKey()), admitted);
    const PeerCertificate again = next(a);
    s->updatePeerCertificate(caller, again);
    EXPECT_EQ(database.getCertificate(a.publicKey()), admitted) << "the second push at 100 ms still counts";
}

// A caller pushing certificates of fresh keys is stopped before their
// signatures are checked; other callers, and the caller's own certificate,
// still get through, and the answer is always the own certificate.
TEST_F(PeerExchangerServerTest, PushesAreLimitedPerCallerBeforeTheSignatureCheck)
{
    // The limit of 30 per key plays no part in the flood below, since every push there brings a
    // key of its own.
    auto s = server(30);
    const PeerCertificate ownCertificate = database.getCertificate(own.publicKey());
    const int limit = PeerExchangerServer::forwardedPushesPerMinute;
    const int held = database.size();
    for (int i = 0; i < limit; ++i)
        ASSERT_EQ(s->updatePeerCertificate(caller, make(PrivateKey::random(), start)), ownCertificate);
    // Each push carried a key new to the database, so each added exactly one entry.
    EXPECT_EQ(database.size(), held + limit);

    TestSupport::LogCapture capture;
    // Unsigned: a signature check would log "Signature is empty".
    for (int i = 0; i < 50; ++i) {
        const PeerCertificate unsignedFresh = make(PrivateKey::random(), start, {TestCertificates::id(1)}, {}, false);
        EXPECT_EQ(s->updatePeerCertificate(caller, unsignedFresh), ownCertificate);
    }
    // Properly signed and of an unknown key, so only the caller's limit can keep it out. That
    // rules out the missing signatures as the reason why the fifty before it were not stored.
    const PeerCertificate signedFresh = make(PrivateKey::random(), start);
    s->updatePeerCertificate(caller, signedFresh);
    EXPECT_EQ(database.getCertificate(signedFresh.peerKey()), PeerCertificate());
    EXPECT_EQ(database.size(), held + limit);
    EXPECT_EQ(capture.count(Severity::Error), 0) << capture.messages().join("; ").toStdString();
    EXPECT_TRUE(capture.contains(Severity::Notice, "Push limit reached for caller " + caller.toTag()));

    // What the database knows already costs nothing and is not counted.
    EXPECT_EQ(s->updatePeerCertificate(caller, database.getCertificate(a.publicKey())), ownCertificate);

    struct Case {
        const char* what;
        PeerKey from;
        PeerCertificate pushed;
    };
    // The fixture keeps only the public half of caller, so a caller that signs its own certificate
    // needs a key pair made here.
    const PrivateKey callerKey = PrivateKey::random();
    for (const Case& c : {Case{"another caller", b.publicKey(), make(PrivateKey::random(), start)},
                          Case{"the caller's own certificate", callerKey.publicKey(), make(callerKey, start)},
                          Case{"a known key, fresher", b.publicKey(), next(a)}}) {
        EXPECT_EQ(s->updatePeerCertificate(c.from, c.pushed), ownCertificate) << c.what;
        EXPECT_EQ(database.getCertificate(c.pushed.peerKey()), c.pushed) << c.what;
    }
    // A caller that forwarded its share may still push its own certificate.
    const PrivateKey selfPusher = PrivateKey::random();
    // Uses up the caller's share for forwarding other devices' certificates, which is counted
    // apart from pushes of its own.
    for (int i = 0; i < limit; ++i)
        s->updatePeerCertificate(selfPusher.publicKey(), make(PrivateKey::random(), start));
    const PeerCertificate own1 = make(selfPusher, start.addSecs(1));
    s->updatePeerCertificate(selfPusher.publicKey(), own1);
    EXPECT_EQ(database.getCertificate(selfPusher.publicKey()), own1);
    // Its own pushes have their own limit.
    for (int i = 2; i < 2 + PeerExchangerServer::ownPushesPerMinute; ++i)
        s->updatePeerCertificate(selfPusher.publicKey(), make(selfPusher, start.addSecs(i)));
    // With a limit of n own pushes, own1 is the first and the loop sends numbers 2 to n + 1.
    // Number n is the last one stored and n + 1 is dropped, so the held certificate is n seconds
    // fresher than start.
    EXPECT_EQ(database.getCertificate(selfPusher.publicKey()).freshness(),
              start.addSecs(PeerExchangerServer::ownPushesPerMinute));

    // A minute later the caller is heard again.
    *clockMs = 60001;
    // The clock stood at 0 for all of the pushes above, so at 60001 ms every one of them is more
    // than a minute old and the whole share is free again.
    const PeerCertificate later = make(PrivateKey::random(), start);
    s->updatePeerCertificate(caller, later);
    EXPECT_EQ(database.getCertificate(later.peerKey()), later);
}

// The own certificate answers every push however many certificates strangers
// push: the server pins its key.
TEST_F(PeerExchangerServerTest, AFloodOfStrangersNeverEmptiesTheAnswer)
{
    // Room for five certificates, so that the flood below has to push others out.
    CertificateDatabase small(nullptr, 5);
    // The server is made before its own certificate is stored, so the pin has to work for a key
    // the database does not hold yet.
    PeerExchangerServer s(small, own.publicKey(), 30);
    const PeerCertificate ownCertificate = make(own, start);
    ASSERT_TRUE(small.addCertificate(ownCertificate, false));
    // Every round has a new caller and a new key, so neither the caller's limit nor the key's
    // limit holds anything back, and forty certificates compete for the places left beside the own
    // one.
    for (int i = 0; i < 40; ++i) {
        const PeerKey stranger = PrivateKey::random().publicKey();
        EXPECT_EQ(s.updatePeerCertificate(stranger, make(PrivateKey::random(), start)), ownCertificate) << i;
    }
    // The pinned certificate counts towards the capacity; it does not get a place on top of the
    // five.
    EXPECT_EQ(small.size(), 5);
}

TEST_F(PeerExchangerServerTest, NoLimitDropsEveryPushAndMalformedKeysFail)
{
    // Zero and a negative limit behave alike: no push is admitted, not even the first.
    for (int limit : {0, -1}) {
        auto s = server(limit);
        TestSupport::LogCapture capture;
        const PeerCertificate fresh = next(a);
        s->updatePeerCertificate(caller, fresh);
        EXPECT_NE(database.getCertificate(a.publicKey()), fresh) << limit;
        EXPECT_TRUE(capture.contains(Severity::Notice, QStringLiteral("Refresh limit reached for peer certificate from ")))
            << limit;
    }
    auto s = server(30);
    PeerCertificate shortKey = next(a);
    // Swaps in a key of 33 bytes, one too long. Such a push throws, where one over a limit is
    // dropped and still answered.
    shortKey.encodedPeerKey(QByteArray(33, 'k'));
    EXPECT_EQ(thrownMessage([&] { s->updatePeerCertificate(caller, shortKey); }),
              QStringLiteral("Invalid size byte array for public key"));

    // Without an own certificate the answer is empty.
    CertificateDatabase empty;
    PeerExchangerServer bare(empty, own.publicKey(), 30);
    // The answer is a default-constructed certificate, yet the push itself is stored as usual, as
    // the next check shows.
    EXPECT_EQ(bare.updatePeerCertificate(caller, next(a)), PeerCertificate());
    EXPECT_EQ(empty.getCertificate(a.publicKey()).peerKey(), a.publicKey());
}

// Sends all three procedures through the map at once, to show that the server's handlers can share
// the database and the limiter across threads.
TEST_F(PeerExchangerServerTest, HandlersRunTogetherOnTheMapsPool)
{
    auto s = server(5);
    // Declared after the server and so destroyed before it. The pool's destructor waits for its
    // tasks, which may still be using the server.
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    RPC::Protocol::Map map(pool);
    s->expose(map);
    EXPECT_EQ(map.identifiers(), PeerExchanger::identifiers());

    // Pushes of a few keys with certificate and filter questions between
    // them, all queued at once on four threads. The database's mutex and the
    // limiter's keep them apart; each key stores at most its five, give or
    // take a race between the check and the count.
    const std::vector<PrivateKey> keys{a, b, PrivateKey::random()};
    FakeConnection connection(caller);
    std::atomic<int> stored{0};
    // Removes every connection made to the database's signals, the fixture's counter included, so
    // that only the counter connected next sees the updates.
    QObject::disconnect(&database, nullptr, nullptr, nullptr);
    QObject::connect(&database, &CertificateDatabase::certificateUpdated,
                     [&](const PeerCertificate&, const PeerCertificate&) { ++stored; });
    const QByteArray filter = RPC::Payload<FilterRequest>::encode(
        FilterRequest(PeerFilter({a.publicKey(), b.publicKey()}, 0.001).serialize()));
    const QByteArray question =
        RPC::Payload<PeerCertificateRequest>::encode(PeerCertificateRequest(encode({a.publicKey(), b.publicKey()})));
    QList<QFuture<QByteArray>> answers;
    for (int i = 0; i < 48; ++i) {
        // With three keys, 48 rounds give each key 16 pushes, well over its limit of five. Later
        // rounds are fresher, but the threads may handle them out of order, and a push overtaken
        // by a fresher one is refused as stale.
        const PeerCertificate push = make(keys[size_t(i) % keys.size()], start.addSecs(100 + i));
        answers.append(map.dispatch(PeerExchanger::UpdatePeerCertificate::identifierBytes(), connection,
                                    RPC::Payload<PeerCertificate>::encode(push)));
        answers.append(map.dispatch(PeerExchanger::GetPeerCertificate::identifierBytes(), connection, question));
        answers.append(map.dispatch(PeerExchanger::FilteredPeers::identifierBytes(), connection, filter));
    }
    // Being over the limit or stale is not a failure, so none of the 144 answers may carry an
    // error.
    for (QFuture<QByteArray>& answer : answers)
        EXPECT_EQ(TestSupport::failureOf(answer), QString());
    // Each round appends a push, a certificate question and a filter question in that order, so
    // index 0 is the answer to the first push.
    EXPECT_EQ(RPC::Payload<PeerCertificate>::decode(answers[0].result()), database.getCertificate(own.publicKey()));
    EXPECT_GE(stored, 3);
    // Five per key, plus three for the other threads of the four that may pass the check before a
    // push is counted: at most 24 of the 48 pushes.
    EXPECT_LE(stored, 3 * (5 + 3));
    for (const PrivateKey& key : keys)
        EXPECT_TRUE(database.getCertificate(key.publicKey()).verify());
}

// The request may be far larger than the database; keys that are not held simply do not show up in
// the answer.
TEST_F(PeerExchangerServerTest, ARequestNamingMoreKeysThanHeldIsAnsweredFromTheHeldOnes)
{
    auto s = server(30);
    Set<QByteArray> asked = encode({a.publicKey(), b.publicKey()});
    for (int i = 0; i < 20000; ++i) {
        // The number i goes into the first four bytes, lowest byte first, so that every key
        // differs: 300 gives 2c 01 00 00. The length is valid, so these keys are unknown but not
        // malformed.
        QByteArray key(PublicKey::keyBytes, '\0');
        for (int j = 0; j < 4; ++j)
            key[j] = char(i >> (8 * j));
        key[PublicKey::keyBytes - 1] = '\x5a';
        asked.insert(key);
    }
    // Guards the premise of the test: the request has to name more keys than the database holds.
    ASSERT_GT(asked.size(), database.size());
    const ExchangeResponse response = s->getPeerCertificate(caller, PeerCertificateRequest(asked));
    EXPECT_EQ(keysOf(response), (Set<PeerKey>{a.publicKey(), b.publicKey()}));

    // A malformed key is refused however large the request.
    asked.insert(QByteArray(31, 'k'));
    EXPECT_EQ(thrownMessage([&] { s->getPeerCertificate(caller, PeerCertificateRequest(asked)); }),
              QStringLiteral("Invalid size byte array for public key"));
}

namespace {

// The Bix of a certificate request that declares count keys and carries the
// given ones: no anchor, the set's count, each key with its length.
QByteArray certificateRequest(quint64 count, const QList<QByteArray>& keys = {})
{
    // The count is written as given and not compared with the keys, so a test can declare more
    // keys than it sends.
    QByteArray bytes = Bix::writeUint(0) + Bix::writeUint(count);
    for (const QByteArray& key : keys)
        bytes += Bix::writeByteArray(key);
    return bytes;
}

// Bytes that the sanitizer's allocator handed out on this thread while
// counting is on; the hooks exist in sanitized builds only.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

// Kept per thread, so that what other threads allocate in the meantime stays out of the sum.
thread_local bool counting = false;
thread_local quint64 allocated = 0;

// Runs inside the allocator for every allocation on any thread, so it must not allocate anything
// itself.
void countMalloc(const volatile void*, size_t size)
{
    if (counting)
        allocated += size;
}

// The hooks are installed as a pair. Frees need no record, because the sum is of bytes handed out
// and not of bytes still held.
void ignoreFree(const volatile void*) {}

bool canCountAllocations()
{
    // The weak symbol is null when the sanitizer's runtime is not linked in, so its address is
    // tested before the call. The static keeps this to one installation; with a second one every
    // allocation would be added twice.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks &&
                                  __sanitizer_install_malloc_and_free_hooks(&countMalloc, &ignoreFree) != 0;
    return installed;
}

// Bytes allocated on this thread while the call ran, frees not subtracted.
quint64 allocatedDuring(const std::function<void()>& call)
{
    allocated = 0;
    counting = true;
    // An exception leaving the call would skip the line that turns counting off, so the caller has
    // to catch inside the function it passes.
    call();
    counting = false;
    return allocated;
}

} // namespace

TEST(PeerCertificateRequestTest, DeclaredPeersIsReadFromTheFirstBytesAlone)
{
    const QByteArray key(PublicKey::keyBytes, 'k');
    struct Case {
        const char* name;
        QByteArray bytes;
        quint64 declared;
    };
    // The count is reported as declared, even 2^64 - 1 with no key behind it. Bytes that end
    // before a whole count, or that start with a header other than 0, give 0 and no error, which
    // leaves it to the decoder to reject them.
    const Case cases[] = {
        {"an empty set", RPC::Payload<PeerCertificateRequest>::encode(PeerCertificateRequest(Set<QByteArray>())), 0},
        {"three keys",
         RPC::Payload<PeerCertificateRequest>::encode(
             PeerCertificateRequest(Set<QByteArray>{key, QByteArray(32, 'l'), QByteArray(32, 'm')})),
         3},
        {"a count without its keys", certificateRequest(493000), 493000},
        {"the largest count", certificateRequest(~quint64(0)), ~quint64(0)},
        {"no bytes", QByteArray(), 0},
        {"a header only", Bix::writeUint(0), 0},
        {"a reference for a header", Bix::writeUint(1) + Bix::writeUint(5), 0},
        {"a count cut short", Bix::writeUint(0) + QByteArray(1, '\x80'), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeerCertificateRequest::declaredPeers(c.bytes), c.declared) << c.name;
}

TEST_F(PeerExchangerServerTest, ARequestDeclaringMoreKeysThanCouldBeAnsweredIsRefusedBeforeDecoding)
{
    auto s = server(30);
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    s->expose(map);
    FakeConnection connection(caller);
    const QByteArray& id = PeerExchanger::GetPeerCertificate::identifierBytes();
    // The largest count that may pass: the default capacity, or the database's size if it holds
    // more than that.
    const int answerable = std::max(database.size(), CertificateDatabase::DefaultCapacity);

    // The declared count alone decides: these carry no key at all, so that
    // decoding them would fail with the decoder's message.
    EXPECT_EQ(thrownMessage([&] { map.dispatch(id, connection, certificateRequest(quint64(answerable) + 1)); }),
              QStringLiteral("Too many keys requested"));
    // All 64 bits are set, which would be -1 as a signed number, so a comparison in a narrower or
    // signed type would let it through. The refusal is thrown by dispatch itself and does not
    // arrive through the returned future.
    EXPECT_EQ(thrownMessage([&] { map.dispatch(id, connection, certificateRequest(~quint64(0))); }),
              QStringLiteral("Too many keys requested"));
    // Exactly at the limit the count is accepted. With no keys behind it the request may still
    // fail, but not with this message.
    EXPECT_NE(thrownMessage([&] { map.dispatch(id, connection, certificateRequest(quint64(answerable))); }),
              QStringLiteral("Too many keys requested"));

    // As many keys as the database could answer are decoded and answered.
    QList<QByteArray> keys{a.publicKey().encode(), b.publicKey().encode()};
    // Starts after the two held keys, so that the list ends up with exactly the allowed number and
    // all entries differ in their first four bytes.
    for (int i = keys.size(); i < answerable; ++i) {
        QByteArray key(PublicKey::keyBytes, '\x5a');
        for (int j = 0; j < 4; ++j)
            key[j] = char(i >> (8 * j));
        keys.append(key);
    }
    QFuture<QByteArray> answer = map.dispatch(id, connection, certificateRequest(quint64(keys.size()), keys));
    // A failed answer has to end the test here, since taking its result below would throw.
    ASSERT_EQ(TestSupport::failureOf(answer), QString());
    EXPECT_EQ(keysOf(RPC::Payload<ExchangeResponse>::decode(answer.result())),
              (Set<PeerKey>{a.publicKey(), b.publicKey()}));
}

TEST_F(PeerExchangerServerTest, ALargestPacketOfKeysCostsNoAllocationPerKey)
{
    // Without the hooks the sum would stay 0 and the test would pass having measured nothing.
    if (!canCountAllocations())
        GTEST_SKIP() << "counting allocations needs the sanitizer's allocator hooks";
    auto s = server(30);
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    s->expose(map);
    FakeConnection connection(caller);
    const QByteArray& id = PeerExchanger::GetPeerCertificate::identifierBytes();

    // 493,000 keys: 16 MiB, the largest packet a stream carries.
    const int count = 493000;
    QByteArray request = certificateRequest(quint64(count));
    // Each entry takes 33 bytes, one for the length and 32 for the key. Reserving them up front
    // avoids copying the growing request again and again.
    request.reserve(request.size() + count * (PublicKey::keyBytes + 1));
    for (int i = 0; i < count; ++i) {
        QByteArray key(PublicKey::keyBytes, '\x33');
        for (int j = 0; j < 4; ++j)
            key[j] = char(i >> (8 * j));
        request += Bix::writeByteArray(key);
    }
    // 493,000 entries of 33 bytes make 16,269,000 bytes, plus a short header, against a bound of
    // 16,777,216.
    ASSERT_LE(request.size(), 16 * 1024 * 1024);

    QString refusal;
    // The request is built beforehand, so only the dispatch is counted, and the refusal is thrown
    // on this same thread, the only one the sum covers. The bound of 1 MiB leaves room for the
    // exception and its message, while a single copy of the request would already exceed it.
    const quint64 bytes = allocatedDuring([&] {
        refusal = thrownMessage([&] { map.dispatch(id, connection, request); });
    });
    EXPECT_EQ(refusal, QStringLiteral("Too many keys requested"));
    // Decoding them would allocate several times the request's size.
    EXPECT_LT(bytes, quint64(1024 * 1024)) << "allocated " << bytes << " bytes for a request of " << request.size();
}

} // namespace PeerExchangerServerTestLocal
