// One realm's locks touched from every side at once: callers acquiring and
// releasing on threads of their own, pushed updates on a pool, and the
// cache's clock firing on the main thread while time moves. Meant for the
// ThreadSanitizer build as much as for the checks at the end.
#include "Pylvan/FileLock/Client.h"
#include "Pylvan/FileLock/ClientRPCServer.h"

#include "Support/FileLockTesting.h"
#include "Pylvan/Realm/Support/ManualRealmClock.h"
#include "Support/FakeHub.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <vector>

namespace FileLockConcurrencyTestLocal {

using FileLock::Client;
using FileLock::Lock;
using FileLock::State;
using FileLockTesting::RealmStandIn;
using FileLockTesting::SignalRecorder;

TEST(FileLockConcurrency, CallersPushesAndTheClockMeetInOneCache)
{
    constexpr int rounds = 150;
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    RealmStandIn realm(map);
    FakeHub hub(&map);
    ManualRealmClock clock;
    const PeerKey realmKey = FileLockTesting::newKey();
    hub.setConnected(realmKey, true);
    const QByteArray project = FileLockTesting::uuid('c');
    auto client = std::make_unique<Client>(hub, realmKey, nullptr, clock);
    SignalRecorder recorder(*client);
    FileLockTesting::ProjectRealmsDouble projects;
    projects.add(project, client.get());
    FileLock::ClientRPCServer server(projects);
    std::vector<PeerKey> others{FileLockTesting::newKey(), FileLockTesting::newKey()};

    std::atomic<int> running{4};
    std::vector<QFuture<bool>> acquired[2];
    std::vector<QThread*> callers;
    for (int index = 0; index < 2; ++index) {
        callers.push_back(QThread::create([&, index] {
            for (int i = 0; i < rounds; ++i) {
                const QString path = QStringLiteral("file%1").arg(i % 7);
                acquired[index].push_back(client->acquireLock(project, path, clock.now().addSecs(30 + i % 300)));
                if (i % 3 == 0)
                    client->releaseLock(project, path);
            }
            --running;
        }));
    }
    std::vector<QFuture<void>> pushes;
    for (int index = 0; index < 2; ++index) {
        pushes.push_back(QtConcurrent::run(&pool, [&, index] {
            for (int i = 0; i < rounds; ++i) {
                const State state = i % 4 == 3 ? State::Released : State::Locked;
                // Time runs fast on the main thread: a lock may have ended
                // before it is built.
                try {
                    const Lock lock(others[index], project, QStringLiteral("file%1").arg(i % 7),
                                    clock.now().addSecs(5 + i % 400), state, clock);
                    server.handleUpdateRequest(realmKey, Client::message(lock));
                    server.handleUpdateRequest(others[index], Client::message(lock));
                } catch (const Exception&) {
                }
            }
            --running;
        }));
    }
    for (QThread* caller : callers)
        caller->start();
    // Time moves on the main thread, where the clock fires and the answers
    // arrive.
    while (running > 0) {
        clock.advance(700);
        QCoreApplication::processEvents();
        QThread::usleep(200);
    }
    for (QThread* caller : callers) {
        ASSERT_TRUE(caller->wait(60000));
        delete caller;
    }
    for (QFuture<void>& push : pushes)
        push.waitForFinished();
    for (auto& futures : acquired) {
        ASSERT_TRUE(pumpUntil([&] {
            return std::all_of(futures.begin(), futures.end(), [](const QFuture<bool>& f) { return f.isFinished(); });
        }));
    }
    // Renewals are refused from now on, so everything runs out.
    realm.answerWith([](const QJsonObject&) { return QJsonObject{{"result", false}}; });
    for (int i = 0; i < 20; ++i) {
        clock.advance(120 * 1000);
        pool.waitForDone();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(pumpUntil([&] { return client->cache().size() == 0; }));
    EXPECT_GT(recorder.count(), 0);
    EXPECT_GT(realm.count(), 0);
    client.reset();
    pool.waitForDone();
    drainEvents();
}

} // namespace FileLockConcurrencyTestLocal
