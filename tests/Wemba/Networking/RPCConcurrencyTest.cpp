// Calls, handlers and promises on many threads at once; these tests carry
// their weight under ThreadSanitizer (scripts/test --tsan).
#include "Support/FakeHub.h"
#include "Support/PostedEvents.h"
#include "Support/TestProcedures.h"

#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Sender.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <thread>
#include <vector>

namespace RPCConcurrencyTestLocal {

using namespace TestProcedures;

namespace {

void spinUntil(const std::function<bool()>& condition)
{
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(RPCConcurrency, sendsFromManyThreadsRaceHandlersOnThePool)
{
    reservePostedEvents(4096);
    // One pool thread: pool threads that go idle together queue themselves
    // in Qt's own list, under a lock ThreadSanitizer cannot see.
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    RPC::Protocol::Map map(pool);
    std::atomic<int> served{0};
    map.addAsync<EchoJson>([&](const PeerKey&, const QJsonObject& request) {
        ++served;
        return request;
    });
    map.addAsync<Notify>([&](const PeerKey&, const QJsonObject&) { ++served; });
    map.addSync<None>([&](RPC::Connection&, const PylvanNone& none) {
        ++served;
        return none;
    });
    FakeHub hub(&map);
    const PeerKey self = hub.peerKey();

    constexpr int callers = 6;
    constexpr int callsEach = 40;
    std::atomic<int> answered{0};
    std::atomic<int> dropped{0};
    std::atomic<int> finishedCallers{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < callsEach; ++i) {
                switch ((c + i) % 3) {
                case 0: {
                    const QJsonObject response = hub.send<EchoJson>(self, QJsonObject({{"i", i}})).result();
                    if (response.value("i").toInt() == i)
                        ++answered;
                    break;
                }
                case 1:
                    // Nobody waits: the future is dropped at once.
                    hub.send<Notify>(self, QJsonObject());
                    ++dropped;
                    break;
                default:
                    hub.send<None>(self, PylvanNone()).waitForFinished();
                    ++answered;
                }
            }
            ++finishedCallers;
        });
    }
    spinUntil([&] { return finishedCallers == callers; });
    for (std::thread& thread : threads)
        thread.join();
    spinUntil([&] { return hub.pending() == 0; });
    pool.waitForDone();
    EXPECT_EQ(answered + dropped, callers * callsEach);
    EXPECT_EQ(served, callers * callsEach);
}

TEST(RPCConcurrency, promisesDestroyedOnOtherThreadsFailTheirCallers)
{
    constexpr int count = 200;
    std::vector<std::unique_ptr<RPC::PromiseBase>> promises;
    QList<QFuture<QJsonObject>> futures;
    for (int i = 0; i < count; ++i) {
        auto promise = std::make_unique<RPC::Promise<QJsonObject>>();
        futures.append(promise->future());
        promises.push_back(std::move(promise));
    }
    // Half answered, half dropped, on four threads, while the caller waits.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < count; i += 4) {
                if (i % 2 == 0)
                    promises[std::size_t(i)]->succeed("{}");
                promises[std::size_t(i)].reset();
            }
        });
    }
    int canceled = 0;
    for (QFuture<QJsonObject>& future : futures) {
        // Polls instead of waitForFinished, which copies the exception inside
        // Qt before the ThreadSanitizer layer can mark the wait as done.
        while (!future.isFinished())
            QThread::yieldCurrentThread();
        try {
            future.result();
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), "Canceled");
            ++canceled;
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(canceled, count / 2);
}

class Counter : public QObject {
public:
    explicit Counter(RPC::Hub& hub) : sender(hub, this) {}
    void onNotified() { ++successes; }
    RPC::Sender<Counter> sender;
    std::atomic<int> successes{0};
};

// Two threads answer each call at once, one with success and one with
// failure; the done flag lets exactly one through.
TEST(RPCConcurrency, fakePromisesDeliverOnceWhenAnsweredFromTwoThreads)
{
    FakeHub hub;
    Counter owner(hub);
    std::atomic<int> failures{0};
    auto token = std::make_shared<int>(0);
    using Fake = RPC::Sender<Counter>::FakePromise<void, decltype(&Counter::onNotified),
                                                   std::function<void(const Exception&)>>;
    constexpr int count = 300;
    std::vector<std::unique_ptr<Fake>> promises;
    for (int i = 0; i < count; ++i)
        promises.push_back(std::make_unique<Fake>(&Counter::onNotified, [&](const Exception&) { ++failures; },
                                                  &owner, token));
    QSemaphore start;
    std::thread succeeding([&] {
        start.acquire();
        for (auto& promise : promises)
            promise->succeed(QByteArray());
    });
    std::thread failing([&] {
        start.acquire();
        for (auto it = promises.rbegin(); it != promises.rend(); ++it)
            (*it)->fail(RuntimeException("refused", {}, HERE));
    });
    start.release(2);
    succeeding.join();
    failing.join();
    // Destroyed on a third thread while the sender's token goes on this one.
    std::thread destroying([&] { promises.clear(); });
    token.reset();
    destroying.join();
    EXPECT_EQ(owner.successes + failures, count);
}

} // namespace

} // namespace RPCConcurrencyTestLocal
