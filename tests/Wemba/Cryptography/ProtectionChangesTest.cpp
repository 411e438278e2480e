// How often one call opens and closes secure memory. Every opening and every
// closing is an mprotect system call, the dominant cost of the short calls;
// these counts pin that each call opens each state it uses once.
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Cryptography/SymmetricKey.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <optional>

namespace ProtectionChangesTestLocal {

namespace {

uint64_t changesOf(const std::function<void()>& call)
{
    call(); // the first run may map a chunk of slots
    const uint64_t before = SecureByteArray::protectionChanges();
    call();
    return SecureByteArray::protectionChanges() - before;
}

QByteArray seed()
{
    return QByteArray(Sponge::seedBytes, 's');
}

} // namespace

TEST(ProtectionChanges, EachCallOpensItsStateOnce)
{
    const Hash hash(seed(), 32, true);
    const Hash longOutput(seed(), 300, true);
    const QByteArray small(32, 'd');
    const QByteArray large(1 << 20, 'd');
    Sponge closed(seed(), false);
    closed.absorb(QByteArray("transcript"));
    Sponge open(seed(), false, Sponge::heldOpen);
    Sponge openTarget(QByteArray(), true, Sponge::heldOpen);
    Sponge closedScratch(seed(), false, Sponge::withScratch);
    Sponge openScratch(seed(), false, Sponge::heldOpen, Sponge::withScratch);
    unsigned char out[32];

    struct Case {
        const char* call;
        std::function<void()> run;
        uint64_t changes;
    };
    const Case cases[] = {
        {"a buffer never opened", [] { SecureByteArray buffer(64); }, 0},
        {"a held-open buffer", [] { SecureByteArray buffer(64, SecureByteArray::heldOpen); }, 2},
        {"a buffer filled at construction", [] { SecureByteArray buffer(QByteArray(64, 'x')); }, 4},
        // A keyed hash works in its thread's state, kept open and wiped.
        {"keyed hash of 32 bytes", [&] { hash.hash(small); }, 0},
        {"keyed hash of 1 MiB", [&] { hash.hash(large); }, 0},
        {"keyed hash of 300 output bytes", [&] { longOutput.hash(small); }, 0},
        {"generateKey", [] { SymmetricKey::generateKey(); }, 2},
        {"key squeezed from an open sponge", [&] { SymmetricKey::squeezedFrom(open); }, 0},
        {"fork of an open sponge, then released", [&] { Sponge fork(open, QByteArray("e")); }, 4},
        {"fork of a closed sponge, then released", [&] { Sponge fork(closed, QByteArray("e")); }, 6},
        // One copy opened and released; the moves hand its buffer on unopened.
        {"a sponge copied, moved twice, released",
         [&] {
             Sponge copy(closed);
             Sponge moved(std::move(copy));
             Sponge again(std::move(moved));
         },
         6},
        {"open sponge assigned to an open one", [&] { openTarget = open; }, 0},
        {"closed sponge assigned to an open one", [&] { openTarget = closed; }, 2},
        {"absorbs, squeezes and a fork under one access",
         [&] {
             Sponge::Access access(closed);
             closed.absorb(QByteArray("a"));
             closed.squeeze(out, sizeof out);
             closed.absorb(QByteArray("b"));
             Sponge fork(closed, QByteArray("e"));
         },
         2 + 4},
        {"squeezeCopy in the scratch state of an open sponge", [&] { openScratch.squeezeCopy(out, sizeof out); }, 0},
        {"squeezeCopy in the scratch state of a closed sponge",
         [&] { closedScratch.squeezeCopy(out, sizeof out); },
         2},
        {"squeezeCopy of an open sponge without scratch state", [&] { open.squeezeCopy(out, sizeof out); }, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(changesOf(c.run), c.changes) << c.call;
}

TEST(ProtectionChanges, HandshakeStepsOpenEachStateOnce)
{
    ASSERT_GE(sodium_init(), 0);
    const PrivateKey initiatorKey = PrivateKey::random();
    const PrivateKey receiverKey = PrivateKey::random();
    const Handshake::Receiver receiver(receiverKey);
    const auto handshake = [&](const std::function<void(const char*)>& step) {
        std::optional<Handshake::Initiator> initiator;
        initiator.emplace(initiatorKey, receiverKey.publicKey(), PrivateKey::random());
        std::optional<Handshake::Result> accepted;
        std::optional<Handshake::Result> connected;
        QByteArray request = initiator->encodeRequest();
        step("encodeRequest");
        accepted.emplace(receiver.decodeRequest(request));
        step("decodeRequest");
        connected.emplace(initiator->decodeResponse(accepted->response));
        step("decodeResponse");
        accepted.reset();
        connected.reset();
        step("four transcripts released");
        initiator.reset();
        step("initiator released");
    };
    handshake([](const char*) {});

    // Each step opens its transcript, which holds the scratch state of its
    // block keys in the same buffer, once; a fork is opened once to copy and
    // absorb; every closed state is opened once more to be checked and wiped
    // when it goes. The initiator keeps its transcript, closed, from the
    // request to the response, which wipes and releases it while open.
    const std::map<QByteArray, uint64_t> expected = {
        {"encodeRequest", 2},           {"decodeRequest", 6}, {"decodeResponse", 6},
        {"four transcripts released", 8}, {"initiator released", 0},
    };
    uint64_t last = SecureByteArray::protectionChanges();
    handshake([&](const char* step) {
        const uint64_t now = SecureByteArray::protectionChanges();
        EXPECT_EQ(now - last, expected.at(step)) << step;
        last = now;
    });
}

TEST(ProtectionChanges, KeptTranscriptGivesTheResponseOfAFreshOne)
{
    ASSERT_GE(sodium_init(), 0);
    const PrivateKey initiatorKey = PrivateKey::random();
    const PrivateKey receiverKey = PrivateKey::random();
    const PrivateKey ephemeral = PrivateKey::random();
    const Handshake::Receiver receiver(receiverKey);
    const Handshake::Initiator encoding(initiatorKey, receiverKey.publicKey(), ephemeral);
    QByteArray request = encoding.encodeRequest();
    const QByteArray response = receiver.decodeRequest(request).response;

    // One initiator decodes with the transcript kept by its request, the
    // other, with the same keys, never encoded one and starts afresh.
    const Handshake::Initiator fresh(initiatorKey, receiverKey.publicKey(), ephemeral);
    QByteArray first = response;
    QByteArray second = response;
    Handshake::Result kept = encoding.decodeResponse(first);
    Handshake::Result started = fresh.decodeResponse(second);
    EXPECT_EQ(kept.sendSponge.squeeze(64), started.sendSponge.squeeze(64));
    EXPECT_EQ(kept.receiveSponge.squeeze(64), started.receiveSponge.squeeze(64));
    EXPECT_EQ(kept.handshakeId, started.handshakeId);

    // A second request and its response still decode through the kept transcript.
    QByteArray again = encoding.encodeRequest();
    const Handshake::Result accepted = receiver.decodeRequest(again);
    QByteArray answer = accepted.response;
    Handshake::Result connected = encoding.decodeResponse(answer);
    Sponge receiverSend = accepted.sendSponge;
    EXPECT_EQ(connected.receiveSponge.squeeze(32), receiverSend.squeeze(32));
}

} // namespace ProtectionChangesTestLocal
