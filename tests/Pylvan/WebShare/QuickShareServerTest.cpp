// The quick-share service as a requesting peer sees it: a serving device on
// the in-process loopback network with a real project database, asked for a
// shared file's metadata and bytes with tickets of its project, by versions
// of the file named by their etags; the cache of resolved versions, the walk
// through merge-rich histories, and the views released on the pool threads.
#include "QuickShareFixture.h"

#include "Pylvan/FileLock/Support/LoopbackNode.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Pylvan/Mount/Mountable.h"
#include "Pylvan/WebShare/QuickShareServer.h"
#include "Wemba/Serialization/Merkle/Reader.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <limits>
#include <memory>

namespace QuickShareServerTestLocal {

using TestSupport::failureOf;
using TestSupport::LogCapture;

// A literal digest, so the empty-file check compares the server with a fixed value and not with a
// hash computed by the same Qt call that the other tests use for their expected etags.
const QByteArray emptyKeyEtag =
    QByteArray::fromHex("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");

// The real server, counting the history walks it starts and the views it
// makes that are still alive.
class ObservedServer : public QuickShareServer {
public:
    using QuickShareServer::QuickShareServer;

    // Counts the call and leaves the search to the real server. A request answered from the cache
    // does not come through here, so the tests tell a cache hit from a miss by whether `walks`
    // moved. Requests without an etag are not meant to be judged by this counter.
    QByteArray getVersionIdByEtag(const QByteArray& etag, const QString& filePath, const QDateTime& since,
                                  const QSharedPointer<Project>& project) const override
    {
        ++walks;
        return QuickShareServer::getVersionIdByEtag(etag, filePath, since, project);
    }

    // Mutable because both overrides are const, and atomic because requests are handled on pool
    // threads while the test reads the counters on its own thread.
    mutable std::atomic<int> walks{0};
    mutable std::atomic<int> viewsMade{0};
    // Held through a shared pointer because each view's destruction callback keeps its own
    // reference: the counter stays valid even for a view that outlives the server.
    std::shared_ptr<std::atomic<int>> viewsAlive = std::make_shared<std::atomic<int>>(0);

protected:
    // Lets the real server build the view, then counts it twice: `viewsMade` only grows, while
    // `viewsAlive` falls again when the view is destroyed. Equal numbers of makings and
    // destructions therefore leave `viewsAlive` at 0.
    std::unique_ptr<Mountable> makeVersionView(const QSharedPointer<ProjectVersion>& version,
                                               const Merkle::Reader& reader) const override
    {
        std::unique_ptr<Mountable> view = QuickShareServer::makeVersionView(version, reader);
        ++viewsMade;
        ++*viewsAlive;
        std::shared_ptr<std::atomic<int>> alive = viewsAlive;
        // The connection names no receiver, so the lambda runs directly in whichever thread
        // destroys the view and needs no event loop there. It captures the shared counter and not
        // `this`, because the server may be gone by then.
        QObject::connect(view.get(), &QObject::destroyed, [alive] { --*alive; });
        return view;
    }
};

// Holds two loopback nodes on one thread pool: `serving` carries the server's procedures, `asking`
// sends the requests. The helpers below turn a request into a finished answer by pumping the main
// thread's events, so a test body reads like a sequence of plain calls.
class QuickShareServerTest : public QuickShareTesting::QuickShareTest {
public:
    void SetUp() override
    {
        QuickShareTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure has
        // to be asked for here before the database and the keys are used.
        if (HasFatalFailure())
            return;
        // Up to four requests can run at once; further ones wait in the pool's queue.
        _pool.setMaxThreadCount(4);
        serving = std::make_unique<FileLockTesting::LoopbackNode>(_pool, QuickShareService::identifiers());
        asking = std::make_unique<FileLockTesting::LoopbackNode>(_pool, RPC::ProcedureIds());
        // Must follow the creation of `serving`, whose protocol map makeServer writes to.
        // `serverKey()` is virtual and the object is fully constructed when SetUp runs, so a
        // derived fixture's key is the one used.
        server = makeServer(serverKey());
        asking->meet(*serving);
        // Kept in a member so that it lasts for the whole test. The wait on the next line then
        // makes sure that no test body sends a request before the two nodes are connected.
        _lease = asking->hub().lease(serving->peer());
        ASSERT_TRUE(pumpUntil([this] { return asking->hub().isConnectedTo(serving->peer()); }));
    }
    void TearDown() override
    {
        // The order matters: the lease goes while the node it came from still exists, then the
        // nodes go, and the wait lets running pool tasks finish before the server they may be
        // using is deleted. The base class is torn down last because the server was built on its
        // database.
        _lease = Packet::Lease();
        asking.reset();
        serving.reset();
        _pool.waitForDone();
        server.reset();
        QuickShareTest::TearDown();
    }

    // The key the server reads the project's rights for.
    virtual PeerKey serverKey() const { return administrator; }

    // A server for the device key, on the serving node's protocol map.
    std::unique_ptr<ObservedServer> makeServer(const PeerKey& self)
    {
        auto made = std::make_unique<ObservedServer>(self, database(), std::nullopt);
        made->expose(serving->device.map);
        return made;
    }

    // Sends one request and processes events until its future finishes. A timeout is only a
    // non-fatal failure, so the returned future may still be unfinished; callers must check that
    // before they ask for the result.
    template <typename Procedure>
    QFuture<typename Procedure::ResponseType> call(const typename Procedure::RequestType& request)
    {
        QFuture<typename Procedure::ResponseType> answer = asking->hub().send<Procedure>(serving->peer(), request);
        EXPECT_TRUE(pumpUntil([&answer] { return answer.isFinished(); }));
        return answer;
    }
    QuickShareFileMetadataResponse metadata(const QByteArray& ticket, const QByteArray& etag = QByteArray())
    {
        QFuture<QuickShareFileMetadataResponse> answer =
            call<QuickShareService::GetFileMetadata>(QuickShareFileMetadataRequest(ticket, etag, {}));
        EXPECT_EQ(failureOf(answer), QString());
        // `result()` blocks on an unfinished future and rethrows the exception of a failed one.
        // Either case has already been recorded as a test failure, so a default response is
        // returned and the test can carry on with its other checks.
        return answer.isFinished() && failureOf(answer).isEmpty() ? answer.result() : QuickShareFileMetadataResponse();
    }
    // Returns the future itself, for tests that expect the call to fail. The `data` helper below
    // treats an RPC failure as a test failure, so it only fits calls that must be answered with a
    // status.
    QFuture<QuickShareFileDataResponse> dataCall(const QByteArray& ticket, qint64 offset, qint64 length,
                                                 const QByteArray& etag = QByteArray())
    {
        return call<QuickShareService::GetFileData>(QuickShareFileDataRequest(ticket, etag, offset, length, {}));
    }
    QuickShareFileDataResponse data(const QByteArray& ticket, qint64 offset, qint64 length,
                                    const QByteArray& etag = QByteArray())
    {
        QFuture<QuickShareFileDataResponse> answer = dataCall(ticket, offset, length, etag);
        EXPECT_EQ(failureOf(answer), QString());
        return answer.isFinished() && failureOf(answer).isEmpty() ? answer.result() : QuickShareFileDataResponse();
    }

    // Declared before the nodes that are constructed with it, so it is destroyed after them.
    QThreadPool _pool;
    std::unique_ptr<FileLockTesting::LoopbackNode> serving;
    std::unique_ptr<FileLockTesting::LoopbackNode> asking;
    std::unique_ptr<ObservedServer> server;
    Packet::Lease _lease;
};

// Pins the precedence of the checks: expiry first, then the state of the project, and the
// arguments after the expiry. Each step combines two reasons to refuse and looks at which one the
// answer names.
TEST_F(QuickShareServerTest, TicketTestComesBeforeEverythingElse)
{
    writeFile("/a.txt", "0123456789");
    const QByteArray valid = ticket("/a.txt");
    const QByteArray expired = ticket("/a.txt", QDateTime::currentDateTimeUtc().addSecs(-1));

    const QString expiredText = "The link has expired, please ask the other person to share the file again.";
    EXPECT_EQ(metadata(expired).statusCode(), QuickShareStatusCode::expired);
    EXPECT_EQ(metadata(expired).error(), expiredText);
    // Expired before the arguments are looked at.
    const QuickShareFileDataResponse expiredData = data(expired, -1, 10);
    EXPECT_EQ(expiredData.statusCode(), QuickShareStatusCode::expired);
    EXPECT_EQ(expiredData.error(), expiredText);
    EXPECT_TRUE(expiredData.content().isEmpty());

    // Kicked: the state's own words.
    descriptor->updateState(ProjectDescriptor::Kicked);
    const QString kicked = "The server was kicked from the project, therefore downloading a file is not possible, "
                           "please ask the other person to reinvite the server in the project.";
    EXPECT_EQ(metadata(valid).statusCode(), QuickShareStatusCode::invalid);
    EXPECT_EQ(metadata(valid).error(), kicked);
    EXPECT_EQ(data(valid, 0, 10).error(), kicked);
    // An expired ticket is answered as expired whatever the state.
    EXPECT_EQ(metadata(expired).statusCode(), QuickShareStatusCode::expired);

    // Joining is a passing state, so the status is `waiting` and not `invalid`: a requester can
    // tell "try again later" from a refusal.
    descriptor->updateState(ProjectDescriptor::Joining);
    const QString joining = "The server is still joining the project, please try again later.";
    EXPECT_EQ(metadata(valid).statusCode(), QuickShareStatusCode::waiting);
    EXPECT_EQ(metadata(valid).error(), joining);
    EXPECT_EQ(data(valid, 0, 10).statusCode(), QuickShareStatusCode::waiting);
}

// A device that only facilitates the project holds it but may not read it.
class QuickShareFacilitatorTest : public QuickShareServerTest {
public:
    // Only the server's own key changes. The database still belongs to the administrator, so the
    // tickets are written by a device with reading rights and the refusal comes from the serving
    // side's role alone.
    PeerKey serverKey() const override { return facilitator; }
};

TEST_F(QuickShareFacilitatorTest, AFacilitatorDeviceServesNothing)
{
    writeFile("/a.txt", "0123456789");
    const QByteArray valid = ticket("/a.txt");

    // Capturing has to begin before the metadata call, and the count is taken before the data call
    // further down, so the single warning belongs to the metadata request.
    LogCapture capture;
    const QuickShareFileMetadataResponse answer = metadata(valid);
    EXPECT_EQ(answer.statusCode(), QuickShareStatusCode::invalid);
    EXPECT_EQ(answer.error(), "The server is the project, but is not allowed to read files from the project anymore, "
                              "therefore downloading a file is not possible, please ask the project administrator to "
                              "reinstate the reading rights of the server.");
    EXPECT_EQ(capture.count(Severity::Warning), 1);
    EXPECT_EQ(data(valid, 0, 10).statusCode(), QuickShareStatusCode::invalid);
}

TEST_F(QuickShareServerTest, MetadataOfTheHeadVersion)
{
    writeFile("/docs/deep/plan.txt", "the plan, version one");
    writeFile("/docs/deep/plan.txt", "the plan, version two, longer");
    writeFile("/docs/empty.txt", QByteArray());

    const QuickShareFileMetadataResponse plan = metadata(ticket("/docs/deep/plan.txt"));
    EXPECT_EQ(plan.statusCode(), QuickShareStatusCode::ok);
    EXPECT_EQ(plan.error(), QString());
    EXPECT_EQ(plan.fileName(), "plan.txt");
    // The second content is 29 bytes long and the first 21, so the size alone shows that the head
    // was described and not the version before it.
    EXPECT_EQ(plan.fileSize(), 29);
    EXPECT_EQ(plan.etag(), QCryptographicHash::hash(contentKeyOf("/docs/deep/plan.txt"), QCryptographicHash::Keccak_256));
    EXPECT_EQ(plan.etag().size(), 32);

    // The empty file's key is empty; its etag is the digest of nothing.
    const QuickShareFileMetadataResponse empty = metadata(ticket("/docs/empty.txt"));
    EXPECT_EQ(empty.statusCode(), QuickShareStatusCode::ok);
    EXPECT_EQ(empty.fileSize(), 0);
    EXPECT_EQ(empty.etag(), emptyKeyEtag);

    struct Case {
        const char* path;
        QString message;
    };
    // The last row goes on below a regular file as if it were a directory. That path counts as not
    // found, not as a directory.
    const Case refused[] = {
        {"/docs", "The requested file is a directory."},
        {"/docs/deep", "The requested file is a directory."},
        {"/docs/missing.txt", "The requested file could not be found, perhaps it has been deleted?"},
        {"/docs/deep/plan.txt/below", "The requested file could not be found, perhaps it has been deleted?"},
    };
    for (const Case& c : refused) {
        const QuickShareFileMetadataResponse answer = metadata(ticket(c.path));
        EXPECT_EQ(answer.statusCode(), QuickShareStatusCode::invalid) << c.path;
        EXPECT_EQ(answer.error(), c.message) << c.path;
        EXPECT_EQ(answer.fileSize(), 0) << c.path;
    }
}

TEST_F(QuickShareServerTest, DataRangesAndArguments)
{
    const QByteArray bytes = QuickShareTesting::patterned(70000);
    writeFile("/data.bin", bytes);
    makeDirectory("/folder");
    const QByteArray shared = ticket("/data.bin");
    const QByteArray etag = QCryptographicHash::hash(contentKeyOf("/data.bin"), QCryptographicHash::Keccak_256);
    const qint64 size = bytes.size();

    struct Case {
        qint64 offset;
        qint64 length;
        QuickShareStatusCode status;
        QByteArray content;
        QString error;
    };
    const QString invalidArgument = "Invalid argument.";
    // The message counts the bytes that were asked for and not delivered. With 70000 bytes, offset
    // 69990 and length 30 give the last 10 bytes and "20 bytes left"; an offset 12345 past the end
    // still reports only the 100 requested. The length limit is inclusive: exactly `maxDataLength`
    // is tried and runs out of data, one more is refused as an argument.
    const Case cases[] = {
        {0, size, QuickShareStatusCode::ok, bytes, QString()},
        {1000, 5000, QuickShareStatusCode::ok, bytes.mid(1000, 5000), QString()},
        {size - 1, 1, QuickShareStatusCode::ok, bytes.right(1), QString()},
        {0, 0, QuickShareStatusCode::ok, QByteArray(), QString()},
        // Past the end: what is there, and how much was missing.
        {size, 100, QuickShareStatusCode::outOfData, QByteArray(), "Error reading file, 100 bytes left."},
        {size + 12345, 100, QuickShareStatusCode::outOfData, QByteArray(), "Error reading file, 100 bytes left."},
        {size - 10, 30, QuickShareStatusCode::outOfData, bytes.right(10), "Error reading file, 20 bytes left."},
        {0, QuickShareServer::maxDataLength, QuickShareStatusCode::outOfData, bytes,
         QStringLiteral("Error reading file, %1 bytes left.").arg(QuickShareServer::maxDataLength - size)},
        {-1, 10, QuickShareStatusCode::invalidArgument, QByteArray(), invalidArgument},
        {0, -1, QuickShareStatusCode::invalidArgument, QByteArray(), invalidArgument},
        // The requester does not choose how much this device allocates.
        {0, QuickShareServer::maxDataLength + 1, QuickShareStatusCode::invalidArgument, QByteArray(), invalidArgument},
        {0, qint64(1) << 40, QuickShareStatusCode::invalidArgument, QByteArray(), invalidArgument},
        {0, std::numeric_limits<qint64>::max(), QuickShareStatusCode::invalidArgument, QByteArray(), invalidArgument},
    };
    for (const Case& c : cases) {
        const QuickShareFileDataResponse answer = data(shared, c.offset, c.length);
        const std::string at = std::to_string(c.offset) + "+" + std::to_string(c.length);
        EXPECT_EQ(answer.statusCode(), c.status) << at;
        EXPECT_EQ(answer.content(), c.content) << at;
        EXPECT_EQ(answer.error(), c.error) << at;
        // Only a complete answer carries the etag. A short read returns the bytes it has but
        // leaves the etag empty, so a requester cannot rely on finding one there.
        EXPECT_EQ(answer.etag(), c.status == QuickShareStatusCode::ok ? etag : QByteArray()) << at;
    }
    // The limit may grow but must not fall below 256 KiB. The row that asks for exactly the limit
    // also needs it to be above 70000, since it expects to run past the end of the file.
    EXPECT_GE(QuickShareServer::maxDataLength, 262144);

    // The data handler words the refusal of a directory differently from the metadata handler,
    // while a missing file gives the same text in both.
    const QuickShareFileDataResponse folder = data(ticket("/folder"), 0, 10);
    EXPECT_EQ(folder.statusCode(), QuickShareStatusCode::invalid);
    EXPECT_EQ(folder.error(), "The requested file is not a file");
    const QuickShareFileDataResponse missing = data(ticket("/missing.bin"), 0, 10);
    EXPECT_EQ(missing.statusCode(), QuickShareStatusCode::invalid);
    EXPECT_EQ(missing.error(), "The requested file could not be found, perhaps it has been deleted?");
}

TEST_F(QuickShareServerTest, AnEmptyFileHasNoEtagInItsData)
{
    writeFile("/empty.txt", QByteArray());
    const QByteArray shared = ticket("/empty.txt");
    // Reading zero bytes of an empty file is complete, hence `ok`, yet the etag stays empty. The
    // metadata answer for an empty file gives the digest of the empty key instead, so the two
    // etags differ for the same content.
    const QuickShareFileDataResponse none = data(shared, 0, 0);
    EXPECT_EQ(none.statusCode(), QuickShareStatusCode::ok);
    EXPECT_EQ(none.etag(), QByteArray());
    const QuickShareFileDataResponse some = data(shared, 0, 5);
    EXPECT_EQ(some.statusCode(), QuickShareStatusCode::outOfData);
    EXPECT_EQ(some.error(), "Error reading file, 5 bytes left.");
}

// A ticket the serving device cannot read: a status from the metadata
// handler, an RPC error from the data handler.
TEST_F(QuickShareServerTest, ABadTicketIsAnErrorOfTheDataCall)
{
    writeFile("/a.txt", "0123456789");
    QByteArray forged = ticket("/a.txt");
    QJsonArray envelope = QuickShareTesting::envelopeOf(forged);
    // Entry 2 is the author's public key. Payload and signature stay as they were, so the envelope
    // is well formed and only the verification against the new key fails.
    envelope[2] = toBase64Url(PrivateKey::random().publicKey().encode());
    forged = QuickShareTesting::binaryJson(envelope);

    const QuickShareFileMetadataResponse answer = metadata(forged);
    EXPECT_EQ(answer.statusCode(), QuickShareStatusCode::invalid);
    EXPECT_EQ(answer.error(), "Invalid signature.");
    EXPECT_EQ(failureOf(dataCall(forged, 0, 10)), "Invalid signature.");
    EXPECT_EQ(metadata(QByteArray("junk")).error(), "Invalid json document.");
    EXPECT_EQ(failureOf(dataCall(QByteArray("junk"), 0, 10)), "Invalid json document.");
}

// Earlier contents of the file by their etags: each from the version that
// had it, the version of a ticket's etag kept once found, and only the
// latest etag of a ticket kept.
TEST_F(QuickShareServerTest, EarlierContentsByEtagAndTheCacheOfFoundVersions)
{
    // The ticket is made before the first write, so none of the three versions is older than it
    // and the search by etag may go back to the first one.
    const QByteArray shared = ticket("/note.txt");
    writeFile("/note.txt", "first words");
    const QByteArray first = QCryptographicHash::hash(contentKeyOf("/note.txt"), QCryptographicHash::Keccak_256);
    writeFile("/note.txt", "second words, more of them");
    const QByteArray second = QCryptographicHash::hash(contentKeyOf("/note.txt"), QCryptographicHash::Keccak_256);
    writeFile("/note.txt", "third");

    const QuickShareFileMetadataResponse described = metadata(shared, first);
    EXPECT_EQ(described.statusCode(), QuickShareStatusCode::ok);
    EXPECT_EQ(described.fileSize(), 11);
    EXPECT_EQ(described.etag(), first);
    // The metadata request had to search. It also fills the cache that the data requests below
    // draw on, since both handlers share the found version.
    EXPECT_EQ(server->walks, 1);

    // The same ticket and etag again: from the cache, chunk after chunk.
    for (int offset : {0, 6}) {
        const QuickShareFileDataResponse chunk = data(shared, offset, 5, first);
        EXPECT_EQ(chunk.statusCode(), QuickShareStatusCode::ok);
        EXPECT_EQ(chunk.content(), QByteArray("first words").mid(offset, 5));
        EXPECT_EQ(chunk.etag(), first);
    }
    EXPECT_EQ(server->walks, 1);

    // Another etag of the ticket takes the first one's place.
    EXPECT_EQ(data(shared, 0, 6, second).content(), "second");
    // Second walk: the cache holds this ticket with the first etag, which does not match. Going
    // back to the first etag then costs a third walk, because the second had replaced it.
    EXPECT_EQ(server->walks, 2);
    EXPECT_EQ(data(shared, 0, 6, first).content(), "first ");
    EXPECT_EQ(server->walks, 3);

    // An etag no version has: refused, and nothing kept.
    const QByteArray unknown(32, 'e');
    for (int i = 0; i < 2; ++i) {
        const QuickShareFileMetadataResponse none = metadata(shared, unknown);
        EXPECT_EQ(none.statusCode(), QuickShareStatusCode::etagMatchFailed);
        EXPECT_EQ(none.error(), "No etag match found, does the file even exist?");
        EXPECT_EQ(data(shared, 0, 5, unknown).statusCode(), QuickShareStatusCode::etagMatchFailed);
    }
    // Two rounds of one metadata and one data request make four walks, on top of the three before:
    // a failed search is repeated each time. The next request for the first etag adds none, so the
    // failures did not push out the version found earlier.
    EXPECT_EQ(server->walks, 7);
    EXPECT_EQ(data(shared, 0, 6, first).content(), "first ");
    EXPECT_EQ(server->walks, 7);
}

// A content that only versions older than the ticket had is not found.
TEST_F(QuickShareServerTest, VersionsOlderThanTheTicketAreNotSearched)
{
    writeFile("/note.txt", "old words");
    const QByteArray old = QCryptographicHash::hash(contentKeyOf("/note.txt"), QCryptographicHash::Keccak_256);
    // The pauses put the old version, the ticket and the new version at clearly different
    // milliseconds. Without them the old version could carry the same time as the ticket and would
    // not count as older.
    QThread::msleep(5);
    const QByteArray shared = ticket("/note.txt");
    QThread::msleep(5);
    writeFile("/note.txt", "new words");
    // The file had this content once, but only in a version from before the ticket, so the answer
    // is the same as for an etag that never existed.
    EXPECT_EQ(metadata(shared, old).statusCode(), QuickShareStatusCode::etagMatchFailed);
    // The head itself is always looked at, however old.
    const QByteArray late = ticket("/note.txt");
    const QByteArray now = QCryptographicHash::hash(contentKeyOf("/note.txt"), QCryptographicHash::Keccak_256);
    EXPECT_EQ(metadata(late, now).statusCode(), QuickShareStatusCode::ok);
}

TEST_F(QuickShareServerTest, TheEleventhTicketDropsTheOneUsedLeast)
{
    writeFile("/note.txt", "cached words");
    const QByteArray etag = QCryptographicHash::hash(contentKeyOf("/note.txt"), QCryptographicHash::Keccak_256);
    // Eleven different tickets for the same file and the same etag. That each needs its own walk
    // shows that found versions are kept by ticket and not by file.
    QList<QByteArray> tickets;
    for (int i = 0; i < 11; ++i)
        tickets << ticket("/note.txt", QDateTime::currentDateTimeUtc().addSecs(3600 + i));
    // Ten tickets fill the cache; the first is used again.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(data(tickets[i], 0, 6, etag).content(), "cached");
    EXPECT_EQ(server->walks, 10);
    EXPECT_EQ(data(tickets[0], 0, 6, etag).content(), "cached");
    EXPECT_EQ(server->walks, 10);
    // The eleventh drops the second, now the one used least recently.
    EXPECT_EQ(data(tickets[10], 0, 6, etag).content(), "cached");
    EXPECT_EQ(server->walks, 11);
    // Ticket 0 must be asked before ticket 1. Ticket 0 is still cached and leaves the count at 11;
    // asking ticket 1 searches again and puts it back into the full cache, which drops another
    // entry.
    EXPECT_EQ(metadata(tickets[0], etag).statusCode(), QuickShareStatusCode::ok);
    EXPECT_EQ(server->walks, 11);
    EXPECT_EQ(metadata(tickets[1], etag).statusCode(), QuickShareStatusCode::ok);
    EXPECT_EQ(server->walks, 12);
}

// Views are made on the RPC pool's threads, which run no event loop: each
// one is gone when its request has been answered.
TEST_F(QuickShareServerTest, EveryViewGoesWithItsRequest)
{
    writeFile("/a.txt", "0123456789");
    const QByteArray etag = QCryptographicHash::hash(contentKeyOf("/a.txt"), QCryptographicHash::Keccak_256);
    const QByteArray shared = ticket("/a.txt");
    EXPECT_EQ(data(shared, 0, 10).content(), "0123456789");
    EXPECT_EQ(data(shared, 2, 3, etag).content(), "234");
    EXPECT_EQ(data(shared, 8, 10, etag).statusCode(), QuickShareStatusCode::outOfData);
    EXPECT_EQ(data(ticket("/missing"), 0, 1).statusCode(), QuickShareStatusCode::invalid);
    // Four requests, four views: the short read and the missing file each needed one too, so the
    // refusing paths have a view to release as well.
    EXPECT_EQ(server->viewsMade, 4);
    // Read right after the last answer arrived. A view left to `deleteLater` on a thread without
    // an event loop would still be counted here.
    EXPECT_EQ(*server->viewsAlive, 0);
}

// A history of merges: two concurrent edits merged, twelve times over. Each
// version is looked at once, however many paths lead to it.
TEST_F(QuickShareServerTest, TheWalkLooksAtEachVersionOnce)
{
    writeFile("/shared.txt", "kept all along");
    const QByteArray kept = QCryptographicHash::hash(contentKeyOf("/shared.txt"), QCryptographicHash::Keccak_256);
    const QByteArray shared = ticket("/shared.txt");
    const QSharedPointer<Project> loaded = project();
    for (int i = 0; i < 12; ++i) {
        // Both edits start from this same version, which makes them concurrent. Taking the new
        // head in each round puts the next pair on top of the previous merge.
        const ProjectVersionPtr base = loaded->headVersion();
        const QDateTime when = QDateTime::currentDateTimeUtc();
        std::shared_ptr<Dir> left = base->root()->copyDir();
        ASSERT_TRUE(left->mkPath(QStringLiteral("/left%1").arg(i), when));
        std::shared_ptr<Dir> right = base->root()->copyDir();
        ASSERT_TRUE(right->mkPath(QStringLiteral("/right%1").arg(i), when));
        const ProjectVersionPtr a = loaded->updateVersionRootDir(base, left);
        const ProjectVersionPtr b = loaded->updateVersionRootDir(base, right);
        ASSERT_TRUE(a && b);
        loaded->merge(a);
        loaded->merge(b);
        // Two parents prove that the second merge made a real merge version. Without that the
        // history would be a plain line and the test would show nothing about shared ancestors.
        ASSERT_EQ(loaded->headVersion()->parents().size(), 2) << i;
    }
    const ProjectVersionPtr lastMerge = loaded->headVersion();
    writeFile("/shared.txt", "changed at last");
    const ProjectVersionPtr head = loaded->headVersion();
    const int versions = head->ancestors().size() + 1;
    // Each round adds two edits and their merge, 36 versions in all, and the first and last writes
    // of the file make 38. It is a lower bound because the project may have had versions before
    // the test began.
    EXPECT_GE(versions, 3 * 12 + 2);

    // The epoch as the age limit rules out no version, so the searches below are bounded by the
    // history alone.
    const QDateTime always = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    int visited = 0;
    EXPECT_EQ(QuickShareServer::findVersionWithEtag(QByteArray(32, 'x'), "/shared.txt", always, head, visited),
              QByteArray());
    // An etag that nothing matches forces a walk through the entire history. Twelve merges in a
    // row offer 2^12 = 4096 paths, so a walk that followed each path would count far more than the
    // number of versions.
    EXPECT_EQ(visited, versions);
    visited = 0;
    // The head has the changed content and the merge below it still has the kept one, so the
    // search ends after two versions. It returns the nearest version with that content, not the
    // one that introduced it.
    EXPECT_EQ(QuickShareServer::findVersionWithEtag(kept, "/shared.txt", always, head, visited),
              lastMerge->versionId());
    EXPECT_EQ(visited, 2);

    // Through the service: the content below the head.
    const QuickShareFileMetadataResponse answer = metadata(shared, kept);
    EXPECT_EQ(answer.statusCode(), QuickShareStatusCode::ok);
    // "kept all along" is 14 bytes. The write that introduced it came before the ticket, but the
    // merges made afterwards still contain it, so the service finds it without going back beyond
    // the ticket's creation.
    EXPECT_EQ(answer.fileSize(), 14);
    EXPECT_EQ(metadata(shared, QByteArray(32, 'x')).statusCode(), QuickShareStatusCode::etagMatchFailed);
}

// Sixteen requests at once on the pool while the project gets new heads on
// the main thread: each is answered in full, from the version its etag names
// or from the head of the moment.
TEST_F(QuickShareServerTest, SixteenRequestsWhileTheHeadMoves)
{
    // Made before the file is written, so the version that holds the content is not older than the
    // ticket and can still be found once newer heads lie above it.
    const QByteArray shared = ticket("/big.bin");
    const QByteArray bytes = QuickShareTesting::patterned(16 * 20000);
    writeFile("/big.bin", bytes);
    const QByteArray etag = QCryptographicHash::hash(contentKeyOf("/big.bin"), QCryptographicHash::Keccak_256);

    QList<QFuture<QuickShareFileDataResponse>> answers;
    // All sixteen are sent before any is waited for. Request i asks for the 20000 bytes from i *
    // 20000, so together they cover the file once; odd ones name the etag and even ones take the
    // head.
    for (int i = 0; i < 16; ++i)
        answers << asking->hub().send<QuickShareService::GetFileData>(
            serving->peer(), QuickShareFileDataRequest(shared, i % 2 ? etag : QByteArray(), i * 20000, 20000, {}));
    int heads = 0;
    auto allFinished = [&answers] {
        for (const QFuture<QuickShareFileDataResponse>& answer : answers)
            if (!answer.isFinished())
                return false;
        return true;
    };
    // Each round writes another file, which moves the head but leaves `/big.bin` as it was, so the
    // even requests get the same bytes from any head. The limit of 200 ends the loop if answers
    // fail to come, and the wait after it then reports that.
    while (!allFinished() && heads < 200) {
        writeFile("/other.txt", QByteArray::number(++heads));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(pumpUntil(allFinished));
    for (int i = 0; i < 16; ++i) {
        // Fatal, because `result()` on the next line would rethrow the failure of a call that went
        // wrong.
        ASSERT_EQ(failureOf(answers[i]), QString()) << i;
        const QuickShareFileDataResponse answer = answers[i].result();
        EXPECT_EQ(answer.statusCode(), QuickShareStatusCode::ok) << i;
        EXPECT_EQ(answer.content(), bytes.mid(i * 20000, 20000)) << i;
        EXPECT_EQ(answer.etag(), etag) << i;
    }
    EXPECT_EQ(*server->viewsAlive, 0);
}

} // namespace QuickShareServerTestLocal
