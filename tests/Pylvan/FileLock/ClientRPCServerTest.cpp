// The file-lock service's handler, called directly: the version check, the
// project look-up, and that only the project's realm changes its locks.
#include "Pylvan/FileLock/ClientRPCServer.h"

#include "Support/FileLockTesting.h"
#include "Support/FakeHub.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QThreadPool>

namespace ClientRPCServerTestLocal {

using FileLock::Client;
using FileLock::ClientRPCServer;
using FileLock::Lock;
using FileLock::State;
using FileLockTesting::ProjectRealmsDouble;
using FileLockTesting::SignalRecorder;
using TestSupport::thrownMessage;

namespace {

// Wires one project to one client through the look-up double. Tests call the handler directly as
// different callers and then compare the client's cache with the signals seen.
struct FileLockServerTest : ::testing::Test {
    FileLockServerTest()
    {
        projects.add(project, &client);
    }
    // This body runs before any member is destroyed, so whatever the drained events reach is still
    // alive.
    ~FileLockServerTest() override { drainEvents(); }

    QJsonObject push(const QString& path, State state = State::Locked) const
    {
        // The lock belongs to a third device, not to the realm that sends it. Its end is 600 s
        // ahead, far enough not to run out during a test.
        return Client::message(Lock(other, project, path, QDateTime::currentDateTimeUtc().addSecs(600), state));
    }

    // Declaration order matters: the map needs the pool, the hub the map, the client the hub and
    // realm key, the server the look-up.
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FakeHub hub{&map};
    PeerKey realmKey = FileLockTesting::newKey();
    PeerKey stranger = FileLockTesting::newKey();
    PeerKey other = FileLockTesting::newKey();
    QByteArray project = FileLockTesting::uuid('q');
    Client client{hub, realmKey};
    SignalRecorder recorder{client};
    ProjectRealmsDouble projects;
    ClientRPCServer server{projects};
};

TEST_F(FileLockServerTest, VersionMustBeTheTextOne)
{
    struct Case {
        const char* name;
        QJsonValue version;
        bool accepted;
    };
    // Type and text both count: the number 1 and the text "1.0" are refused although they equal 1
    // as numbers.
    const std::vector<Case> cases{{"number 1", 1, false},          {"text 2", "2", false},
                                  {"text 1.0", "1.0", false},      {"empty", "", false},
                                  {"null", QJsonValue::Null, false}, {"array", QJsonArray{"1"}, false},
                                  {"text 1", "1", true}};
    for (const Case& c : cases) {
        QJsonObject request = push("v.txt");
        request["version"] = c.version;
        EXPECT_EQ(thrownMessage([&] { server.handleUpdateRequest(realmKey, request); }),
                  c.accepted ? "<nothing thrown>" : "Incorrect version")
            << c.name;
    }
    QJsonObject missing = push("v.txt");
    missing.remove("version");
    EXPECT_EQ(thrownMessage([&] { server.handleUpdateRequest(realmKey, missing); }), "Incorrect version");
    // Only the accepted one reached the cache.
    EXPECT_EQ(client.cache().size(), 1);
}

TEST_F(FileLockServerTest, UnknownProjectsAreAnsweredEmpty)
{
    // A well-formed uuid nobody registered, a null string, text outside the base64url alphabet and
    // an oversized value. The four look-ups counted below show that none is turned away earlier.
    for (const QString& uuid : {toBase64Url(FileLockTesting::uuid('z')), QString(), QString("!!!"),
                                toBase64Url(QByteArray(5000, 'q'))}) {
        QJsonObject request = push("w.txt");
        request["uuid"] = uuid;
        EXPECT_EQ(server.handleUpdateRequest(realmKey, request), QJsonObject());
    }
    EXPECT_EQ(projects.lookups(), 4);
    EXPECT_EQ(client.cache().size(), 0);
    EXPECT_EQ(recorder.count(), 0);
}

TEST_F(FileLockServerTest, OnlyTheProjectsRealmChangesItsLocks)
{
    TestSupport::LogCapture log;
    // A stranger (or the device itself) pushing a lock and a removal.
    for (const PeerKey& caller : {stranger, hub.peerKey(), other}) {
        // A refused caller gets the same empty object as an accepted one, so only the cache and
        // the log tell them apart. Even the device that owns the lock is refused.
        EXPECT_EQ(server.handleUpdateRequest(caller, push("x.txt")), QJsonObject());
        EXPECT_EQ(client.cache().size(), 0);
    }
    EXPECT_EQ(log.count(Severity::Warning), 3);

    // The realm's push changes the cache; the stranger's removal does not.
    EXPECT_EQ(server.handleUpdateRequest(realmKey, push("x.txt")), QJsonObject());
    EXPECT_EQ(client.cache().size(), 1);
    // Sent while the lock is cached; with an empty cache a wrongly accepted removal would go
    // unnoticed.
    EXPECT_EQ(server.handleUpdateRequest(stranger, push("x.txt", State::Released)), QJsonObject());
    EXPECT_EQ(client.cache().size(), 1);
    EXPECT_EQ(server.handleUpdateRequest(realmKey, push("x.txt", State::Released)), QJsonObject());
    EXPECT_EQ(client.cache().size(), 0);
    // Two signals for two accepted calls; the four refused ones left none. The assertion also
    // guards the indexing below.
    ASSERT_EQ(recorder.count(), 2);
    EXPECT_EQ(recorder.seen()[0].name, "fileLocked");
    EXPECT_EQ(recorder.seen()[1].name, "fileReleased");
}

} // namespace

} // namespace ClientRPCServerTestLocal
