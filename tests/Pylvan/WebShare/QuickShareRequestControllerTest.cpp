// Peer selection for a quick-share ticket and the data stream fed by the
// selected peers: scripted devices on the in-process loopback network answer
// the metadata and data calls, fail them, or answer with broken content.
#include "ScriptedQuickSharePeers.h"

#include "Support/LogCapture.h"

#include "Pylvan/WebShare/QuickShareDevice.h"
#include "Pylvan/WebShare/QuickShareRequestController.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QSemaphore>

#include <deque>
#include <optional>

namespace QuickShareRequestControllerTestLocal {

using namespace ScriptedQuickShare;

// The text the controller is expected to report with rpcError when the peers ran out and none of
// them left a more telling status.
const QString offlineText = QStringLiteral("Error connecting to client, most likely the client has gone offline.");

// What a controller ended with.
struct Outcome {
    // Counted rather than flagged, so that a signal sent twice is noticed.
    int successes = 0;
    int errors = 0;
    int streamErrors = 0;
    PeerKey peer;
    QuickShareFileMetadataResponse answer;
    QuickShareStatusCode code = QuickShareStatusCode::ok;
    QString message;

    // The connections capture this, so the Outcome must stay at its address and outlive the
    // controller's signals; tests therefore declare it before the controller or keep it in the
    // fixture. Call it before pumping events, or an early signal is missed.
    void watch(QuickShareRequestController& controller)
    {
        QObject::connect(&controller, &QuickShareRequestController::success,
                         [this](const QuickShareFileMetadataResponse& a, const PeerKey& p) {
                             ++successes;
                             answer = a;
                             peer = p;
                         });
        QObject::connect(&controller, &QuickShareRequestController::error,
                         [this](QuickShareStatusCode c, const QString& m) {
                             ++errors;
                             code = c;
                             message = m;
                         });
        QObject::connect(&controller, &QuickShareRequestController::streamError, [this] { ++streamErrors; });
    }
    // Stream errors do not count here: this is about the search for a peer, which ends in either
    // success or error.
    bool ended() const { return successes + errors > 0; }
};

class QuickShareRequestControllerTest : public ScriptedWorld {};

// One metadata answer of a candidate, or a failed call when empty.
using Answer = std::optional<QuickShareFileMetadataResponse>;

// Each case builds its devices anew, makes a ticket naming them, and lets one controller search.
// The devices record who was asked and in which order, and that record is compared with the case
// once the controller has ended.
TEST_F(QuickShareRequestControllerTest, TheAuthorFirstThenEachCandidateOnce)
{
    const QuickShareFileMetadataResponse ok(QuickShareStatusCode::ok, QString(), "a.txt", 10, "etag", {});
    // The status says ok, but a size of -5 cannot be served, so the controller has to treat the
    // answer like a failed call and move on.
    const QuickShareFileMetadataResponse negative(QuickShareStatusCode::ok, QString(), "a.txt", -5, "etag", {});
    const auto status = metadataStatus;
    // author nests two optionals. nullopt means that the ticket's author has no device, Answer()
    // is a device whose call fails, and a filled Answer is what the device replies.
    struct Case {
        const char* name;
        // The author's answer; no author device when unset.
        std::optional<Answer> author;
        int candidates;
        // Answers of the candidates in the order they are asked.
        std::vector<Answer> answers;
        // The successful peer: -1 the author, n the n-th candidate asked;
        // unset for an error.
        std::optional<int> successFrom;
        // Compared only when successFrom is unset; the successful cases leave the code and the
        // message empty.
        QuickShareStatusCode code;
        QString message;
        // Can be smaller than candidates, since a final answer ends the search early: with "author
        // ok" there are two candidates and neither is asked.
        int candidateCalls;
    };
    // In these cases ok, expired and an unknown status end the search, whereas a failed call, a
    // negative size and etagMatchFailed lead on to the next peer. When the peers run out, a
    // mismatch met on the way decides the error, even if a later peer failed outright; without one
    // it is rpcError with the offline text.
    const Case cases[] = {
        {"author ok", Answer(ok), 2, {}, -1, {}, {}, 0},
        {"author offline, a mismatch, then ok",
         std::nullopt,
         2,
         {status(QuickShareStatusCode::etagMatchFailed, "old"), ok},
         1,
         {},
         {},
         2},
        {"nobody", std::nullopt, 0, {}, std::nullopt, QuickShareStatusCode::rpcError, offlineText, 0},
        {"expired, no retry",
         Answer(status(QuickShareStatusCode::expired, "This link has expired.")),
         1,
         {},
         std::nullopt,
         QuickShareStatusCode::expired,
         "This link has expired.",
         0},
        {"author error frame, candidate fails too",
         Answer(),
         1,
         {Answer()},
         std::nullopt,
         QuickShareStatusCode::rpcError,
         offlineText,
         1},
        {"a mismatch is carried to the end",
         std::nullopt,
         1,
         {status(QuickShareStatusCode::etagMatchFailed, "No such version.")},
         std::nullopt,
         QuickShareStatusCode::etagMatchFailed,
         "No such version.",
         1},
        {"a failure after a mismatch keeps the mismatch",
         std::nullopt,
         2,
         {status(QuickShareStatusCode::etagMatchFailed, "No such version."), Answer()},
         std::nullopt,
         QuickShareStatusCode::etagMatchFailed,
         "No such version.",
         2},
        {"a negative size is a failed peer", Answer(negative), 1, {ok}, 0, {}, {}, 1},
        {"an unknown status is an error", Answer(status(QuickShareStatusCode(42), "odd")), 1, {}, std::nullopt,
         QuickShareStatusCode(42), "odd", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one world. Devices left from the previous case would still be in peers,
        // and the check of the requests at the end of the loop would compare them with the wrong
        // ticket.
        peers.clear();
        leases.clear();
        // A key without a device. A ticket made with it names an author who cannot be reached, so
        // the search has to go on to the candidates.
        PrivateKey offlineAuthor = PrivateKey::random();
        ScriptedPeer* author = nullptr;
        if (c.author) {
            author = &addPeer(QByteArray());
            const Answer answer = *c.author;
            author->metadata = [answer](const QuickShareFileMetadataRequest&) {
                if (!answer)
                    throw RuntimeException(QStringLiteral("scripted failure"), {}, HERE);
                return *answer;
            };
        }
        // The candidates draw from one queue because the case does not fix which of them is asked
        // first: the answers belong to the order of asking, not to a device. asked records that
        // order, so the n-th answer can be traced back to its peer.
        std::deque<Answer> queue(c.answers.begin(), c.answers.end());
        std::vector<PeerKey> asked;
        Set<PeerKey> readers;
        for (int i = 0; i < c.candidates; ++i) {
            ScriptedPeer& candidate = addPeer(QByteArray());
            const PeerKey key = candidate.peer();
            candidate.metadata = [&queue, &asked, key](const QuickShareFileMetadataRequest&) {
                asked.push_back(key);
                // A request beyond the scripted answers is reported here and then answered with a
                // failure, because front() on an empty deque is undefined.
                EXPECT_FALSE(queue.empty());
                const Answer answer = queue.empty() ? Answer() : queue.front();
                if (!queue.empty())
                    queue.pop_front();
                if (!answer)
                    throw RuntimeException(QStringLiteral("scripted failure"), {}, HERE);
                return *answer;
            };
            readers.insert(key);
        }
        // Candidates are taken from the connected peers, so the controller may only be built once
        // they are connected. The macro is needed because an ASSERT inside a helper returns from
        // the helper alone.
        ASSERT_NO_FATAL_FAILURE(waitConnected());
        const QByteArray ticket = scriptedTicket(author ? author->key() : offlineAuthor, readers);

        Outcome outcome;
        // Building the controller is enough to start the search; there is no separate start call.
        // The signals are connected before the event loop is pumped.
        QuickShareRequestController controller(hub(), ticket, QByteArray("wanted"));
        outcome.watch(controller);
        ASSERT_TRUE(pumpUntil([&outcome] { return outcome.ended(); }));
        // Nothing more comes.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();

        // Checked after further events have been processed, so a second success or a late error
        // would make the sum 2.
        EXPECT_EQ(outcome.successes + outcome.errors, 1);
        if (c.successFrom) {
            ASSERT_EQ(outcome.successes, 1);
            // With "author offline, a mismatch, then ok" successFrom is 1, so the expected peer is
            // asked[1], the one that drew the second answer.
            const PeerKey expected = *c.successFrom < 0 ? author->peer() : asked.at(size_t(*c.successFrom));
            EXPECT_EQ(outcome.peer, expected);
            EXPECT_EQ(outcome.answer.fileName(), "a.txt");
        } else {
            ASSERT_EQ(outcome.errors, 1);
            EXPECT_EQ(outcome.code, c.code);
            EXPECT_EQ(outcome.message, c.message);
        }
        EXPECT_EQ(int(asked.size()), c.candidateCalls);
        // A set drops duplicates, so it is smaller than the list as soon as one key appears twice.
        EXPECT_EQ(QSet<PeerKey>(asked.begin(), asked.end()).size(), int(asked.size())) << "a candidate asked twice";
        if (author) {
            EXPECT_EQ(author->metadataRequests.size(), 1);
        }
        // Whoever was asked, author or candidate, must have received the ticket unchanged and the
        // etag given to the controller.
        for (const auto& peer : peers) {
            for (const QuickShareFileMetadataRequest& request : peer->metadataRequests) {
                EXPECT_EQ(request.ticket(), ticket);
                EXPECT_EQ(request.etag(), "wanted");
            }
        }
    }
}

TEST_F(QuickShareRequestControllerTest, ABadTicketThrowsAtOnce)
{
    QByteArray ticket = scriptedTicket(PrivateKey::random(), {});
    // Flips a single bit in the middle, so the ticket keeps its length and nearly all of its
    // content; noticing this takes more than a check of the form.
    ticket[ticket.size() / 2] = char(ticket[ticket.size() / 2] ^ 0x20);
    for (const QByteArray& bad : {QByteArray("not a ticket"), QByteArray(), ticket}) {
        // The exception comes out of the constructor itself, so a caller learns of a bad ticket
        // without connecting signals or running the event loop.
        EXPECT_THROW(QuickShareRequestController(hub(), bad, QByteArray()), RuntimeException);
    }
}

TEST_F(QuickShareRequestControllerTest, CandidatesAreConnectedServingFilterMembers)
{
    ScriptedPeer& serving = addPeer(QByteArray());
    // Known and connected, but its certificate offers no quick share.
    auto plain = std::make_unique<FileLockTesting::LoopbackNode>(pool, RPC::ProcedureIds());
    // Made by hand instead of through addPeer, so the introduction, the lease and the wait for the
    // connection are done here as well.
    asking->meet(*plain);
    leases.push_back(hub().lease(plain->peer()));
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    ASSERT_TRUE(pumpUntil([&] { return hub().isConnectedTo(plain->peer()); }));
    // The opposite of plain: it is connected and serves quick shares, but the ticket does not name
    // it.
    const PeerKey outsider = addPeer(QByteArray()).peer();
    ASSERT_NO_FATAL_FAILURE(waitConnected());

    const QByteArray ticket = scriptedTicket(PrivateKey::random(), {serving.peer(), plain->peer()});
    QuickShareRequestController controller(hub(), ticket, QByteArray());
    // Of the three connected devices, plain drops out for not offering the service and outsider
    // for not being in the filter. A default filter, checked next, lets none through.
    EXPECT_EQ(controller.nextAvailablePeers(QuickShareTicket::peerFilter(ticket)), QSet<PeerKey>{serving.peer()});
    EXPECT_TRUE(controller.nextAvailablePeers(PeerFilter()).isEmpty());
    EXPECT_FALSE(controller.nextAvailablePeers(QuickShareTicket::peerFilter(ticket)).contains(outsider));

    // The offline author fails; the one candidate is then asked.
    Outcome outcome;
    outcome.watch(controller);
    ASSERT_TRUE(pumpUntil([&outcome] { return outcome.ended(); }));
    EXPECT_EQ(outcome.peer, serving.peer());
    // The author and the one candidate are both used up by now, so there is nobody left to hand
    // out.
    EXPECT_THROW(controller.nextAvailablePeer(), RuntimeException);
    try {
        // Called a second time to read the message. The EXPECT_THROW above makes sure that there
        // is an exception to catch, and the repeated call shows that the exhausted state lasts.
        controller.nextAvailablePeer();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "No more peers available.");
    }
    plain.reset();
}

// The data stream.
class QuickShareDeviceTest : public ScriptedWorld {
public:
    // A controller on a ticket by an offline author whose filter holds the
    // peers; its metadata call has ended.
    std::unique_ptr<QuickShareRequestController> controllerFor(const Set<PeerKey>& readers)
    {
        // The key is random and has no device, so the call to the author fails and one of the
        // readers is asked instead.
        auto controller = std::make_unique<QuickShareRequestController>(
            hub(), scriptedTicket(PrivateKey::random(), readers), QByteArray());
        // The fixture's outcome is used because it lives longer than the returned controller; it
        // also tells the test which reader answered.
        outcome.watch(*controller);
        EXPECT_TRUE(pumpUntil([this] { return outcome.ended(); }));
        return controller;
    }

    // Reads the device to its end in reads of the size; the bytes, or
    // what was read before a read returned -1.
    static QByteArray readAll(QIODevice& device, qint64 readSize, bool* failed = nullptr)
    {
        QByteArray all;
        QByteArray piece(int(readSize), '\0');
        // The end is judged by atEnd(), not by a read of 0 bytes, so a read that brings nothing is
        // simply tried again. failed is only ever set to true; the caller has to initialise it.
        while (!device.atEnd()) {
            const qint64 got = device.read(piece.data(), readSize);
            if (got < 0) {
                if (failed)
                    *failed = true;
                break;
            }
            all.append(piece.constData(), int(got));
        }
        return all;
    }

    Outcome outcome;
};

TEST_F(QuickShareDeviceTest, ARangeComesInChunksInOrder)
{
    // Larger than the range on both sides: the range runs from 1234 to 601234 of 700000 bytes, so
    // a wrong start or end shows up as wrong bytes instead of being hidden by the edge of the
    // content.
    const QByteArray content = patternedBytes(700000);
    ScriptedPeer& peer = addPeer(content);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    auto controller = controllerFor({peer.peer()});
    // The requests are counted below, so the list starts empty at the point where the stream
    // begins.
    peer.dataRequests.clear();

    const qint64 begin = 1234;
    const QByteArray etag = etagOfContent(content);
    qunique_ptr<QuickShareDevice> device = controller->quickShareDevice(peer.peer(), begin, begin + 600000, etag);
    EXPECT_TRUE(device->isSequential());
    // size() is what is still to be delivered, not the length of the range: it is 600000 here and
    // 0 after everything has been read.
    EXPECT_EQ(device->size(), 600000);
    EXPECT_EQ(readAll(*device, 16384), content.mid(int(begin), 600000));
    EXPECT_TRUE(device->atEnd());
    EXPECT_EQ(device->size(), 0);

    ASSERT_EQ(peer.dataRequests.size(), 3);
    // 600000 bytes in chunks of at most 262144: two full chunks make 524288, and the last one asks
    // only for the remaining 75712. Each offset is absolute in the content, so it includes begin.
    const std::pair<qint64, qint64> expected[] = {
        {begin, 262144}, {begin + 262144, 262144}, {begin + 524288, 75712}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(peer.dataRequests[i].offset(), expected[i].first) << i;
        EXPECT_EQ(peer.dataRequests[i].length(), expected[i].second) << i;
        EXPECT_EQ(peer.dataRequests[i].etag(), etag);
        EXPECT_EQ(peer.dataRequests[i].ticket(), controller->ticket());
    }
    EXPECT_EQ(outcome.streamErrors, 0);
}

// Every way a serving peer can fail after its first chunk: the stream goes
// on with the other peer at the same offset and delivers the same bytes.
TEST_F(QuickShareDeviceTest, AFailingPeerHandsOverAtTheSameOffset)
{
    const QByteArray content = patternedBytes(600000);
    struct Case {
        const char* name;
        // Answers every data request to the serving peer after its first one.
        std::function<QuickShareFileDataResponse(const QuickShareFileDataRequest&)> second;
    };
    const Case cases[] = {
        {"error frame",
         [](const QuickShareFileDataRequest&) -> QuickShareFileDataResponse {
             throw RuntimeException(QStringLiteral("scripted failure"), {}, HERE);
         }},
        {"error status", [](const QuickShareFileDataRequest&) { return dataStatus(QuickShareStatusCode::outOfData, "gone"); }},
        {"empty content",
         [&content](const QuickShareFileDataRequest&) {
             // The status is ok and the etag is right, so only the missing bytes tell that this
             // answer is useless. Accepting it would leave the stream at the same offset without
             // progress.
             return QuickShareFileDataResponse(QuickShareStatusCode::ok, QString(), etagOfContent(content),
                                               QByteArray(), {});
         }},
        {"more than asked",
         [&content](const QuickShareFileDataRequest& r) {
             // Starts ten bytes early and is ten bytes longer than requested. For the second chunk
             // of this test that is 237866 bytes where 237856 were asked for.
             return QuickShareFileDataResponse(QuickShareStatusCode::ok, QString(), etagOfContent(content),
                                               content.mid(int(r.offset()) - 10, int(r.length()) + 10), {});
         }},
        {"another content",
         [](const QuickShareFileDataRequest& r) {
             // The length fits and the etag matches these bytes, but they belong to other content.
             // Only comparing the etag with the one the device was opened with reveals it.
             const QByteArray other = patternedBytes(600000, 7);
             return QuickShareFileDataResponse(QuickShareStatusCode::ok, QString(), etagOfContent(other),
                                               other.mid(int(r.offset()), int(r.length())), {});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers.clear();
        leases.clear();
        // Reset in place, because the fixture's outcome is shared by the cases and the counts of
        // the previous one would add up.
        outcome = Outcome();
        ScriptedPeer& first = addPeer(content);
        ScriptedPeer& second = addPeer(content);
        ASSERT_NO_FATAL_FAILURE(waitConnected());
        auto controller = controllerFor({first.peer(), second.peer()});
        ASSERT_EQ(outcome.successes, 1);
        // The one that served the metadata serves the data first.
        ScriptedPeer& serving = outcome.peer == first.peer() ? first : second;
        // Which of the two readers answered the metadata is not fixed, so the roles are taken from
        // the outcome and not from the order in which the devices were added.
        ScriptedPeer& other = outcome.peer == first.peer() ? second : first;
        serving.dataRequests.clear();
        other.dataRequests.clear();
        int calls = 0;
        // A copy of the regular handler, taken before it is replaced; the new handler calls it for
        // the first chunk.
        const auto fine = serving.data;
        serving.data = [&calls, fine, &c](const QuickShareFileDataRequest& r) {
            return ++calls == 1 ? fine(r) : c.second(r);
        };

        qunique_ptr<QuickShareDevice> device = controller->quickShareDevice(
            serving.peer(), 100, 500100, etagOfContent(content));
        EXPECT_EQ(readAll(*device, 16384), content.mid(100, 500000));
        // One good chunk and one bad answer. After the bad answer the peer is not asked again.
        ASSERT_EQ(serving.dataRequests.size(), 2);
        EXPECT_EQ(serving.dataRequests[1].offset(), 100 + 262144);
        ASSERT_FALSE(other.dataRequests.isEmpty());
        EXPECT_EQ(other.dataRequests[0].offset(), 100 + 262144);
        // The first chunk is kept, so the other peer starts at 100 + 262144 = 262244 and is asked
        // for the remaining 237856 bytes, which fit into one chunk.
        EXPECT_EQ(other.dataRequests[0].length(), 500000 - 262144);
        EXPECT_EQ(device->server(), other.peer());
        // A handover is invisible to the user of the stream; an error is signalled only when no
        // peer is left.
        EXPECT_EQ(outcome.streamErrors, 0);
    }
}

TEST_F(QuickShareDeviceTest, WithoutPeersTheStreamEndsInAnError)
{
    // Two chunks are needed, 262144 bytes and then 137856. The only reader delivers the first and
    // fails the second, which leaves no peer to go on with.
    const QByteArray content = patternedBytes(400000);
    ScriptedPeer& peer = addPeer(content);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    auto controller = controllerFor({peer.peer()});
    int calls = 0;
    const auto fine = peer.data;
    peer.data = [&calls, fine](const QuickShareFileDataRequest& r) {
        if (++calls == 1)
            return fine(r);
        return dataStatus(QuickShareStatusCode::internalError, "broken");
    };

    TestSupport::LogCapture capture;
    qunique_ptr<QuickShareDevice> device = controller->quickShareDevice(peer.peer(), 0, 400000, QByteArray());
    bool failed = false;
    const QByteArray got = readAll(*device, 16384, &failed);
    EXPECT_TRUE(failed);
    // The chunk that arrived before the failure is still delivered in full; only then does a read
    // return -1.
    EXPECT_EQ(got, content.left(262144));
    EXPECT_EQ(outcome.streamErrors, 1);
    EXPECT_TRUE(device->hasFailed());
    // Returns false although a second is allowed, because a failed stream gets no more data.
    EXPECT_FALSE(device->waitForReadyRead(1000));
    char byte = 0;
    // -1 marks the failure. A stream that ended normally gives 0, as the empty range below does.
    EXPECT_EQ(device->read(&byte, 1), -1);
    EXPECT_TRUE(capture.contains(Severity::Error, "No more peers available."));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    // Reading and waiting on the failed device, and the events processed since, must not repeat
    // the signal.
    EXPECT_EQ(outcome.streamErrors, 1);
}

TEST_F(QuickShareDeviceTest, AnEmptyRangeIsAtItsEndAtOnce)
{
    ScriptedPeer& peer = addPeer(patternedBytes(1000));
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    auto controller = controllerFor({peer.peer()});
    peer.dataRequests.clear();
    // The end is exclusive, so 500 to 500 holds no byte although the content has 1000.
    qunique_ptr<QuickShareDevice> device = controller->quickShareDevice(peer.peer(), 500, 500, QByteArray());
    EXPECT_TRUE(device->atEnd());
    char byte = 0;
    EXPECT_EQ(device->read(&byte, 1), 0);
    EXPECT_FALSE(device->waitForReadyRead(10));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    // Checked after pumping events, so a request that was merely queued would have been seen: an
    // empty range asks the peer for nothing.
    EXPECT_TRUE(peer.dataRequests.isEmpty());
}

// A read without a server-side answer sleeps until events come instead of
// turning the event loop over and over: the dispatcher wakes a handful of
// times, not thousands.
TEST_F(QuickShareDeviceTest, AWaitSleepsUntilAnEventComes)
{
    // Starts without a permit, so the handler blocks in acquire() until the test releases it. That
    // keeps the answer back for exactly as long as the first wait is measured.
    QSemaphore gate;
    auto silent = std::make_unique<FileLockTesting::LoopbackNode>(pool, QuickShareService::identifiers());
    silent->device.map.addAsync<QuickShareService::GetFileData>(
        [&gate](const PeerKey&, const QuickShareFileDataRequest& request) {
            gate.acquire();
            return QuickShareFileDataResponse(QuickShareStatusCode::ok, QString(), QByteArray(),
                                              QByteArray(int(request.length()), 'x'), {});
        });
    asking->meet(*silent);
    leases.push_back(hub().lease(silent->peer()));
    ASSERT_TRUE(pumpUntil([&] { return hub().isConnectedTo(silent->peer()); }));
    // The silent node has a handler for data only. controllerFor waits until the search has ended
    // either way, and the device below is given its peer explicitly, so no successful metadata
    // answer is needed.
    auto controller = controllerFor({silent->peer()});

    qunique_ptr<QuickShareDevice> device = controller->quickShareDevice(silent->peer(), 0, 10, QByteArray());
    int wakes = 0;
    // awake is emitted each time the dispatcher of this thread returns from waiting, so the count
    // tells sleeping from spinning.
    const QMetaObject::Connection counting = QObject::connect(QAbstractEventDispatcher::instance(),
                                                              &QAbstractEventDispatcher::awake, [&wakes] { ++wakes; });
    // The handler is still held at the gate, so the wait runs into its 300 ms limit and reports
    // that nothing came.
    EXPECT_FALSE(device->waitForReadyRead(300));
    // Ends the counting before the second wait, which has real events to handle.
    QObject::disconnect(counting);
    EXPECT_LT(wakes, 100);

    gate.release();
    // -1 waits without a time limit, which is fine here because the gate has just been opened.
    EXPECT_TRUE(device->waitForReadyRead(-1));
    char bytes[10];
    EXPECT_EQ(device->read(bytes, 10), 10);
    EXPECT_EQ(QByteArray(bytes, 10), QByteArray(10, 'x'));
    // Taken down by hand in this order: the lease, the controller and the device all refer to the
    // silent node's peer, so the node itself goes last.
    leases.clear();
    controller.reset();
    device.reset();
    silent.reset();
}

} // namespace QuickShareRequestControllerTestLocal
