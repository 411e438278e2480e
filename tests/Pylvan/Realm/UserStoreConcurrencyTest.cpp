/*
 * Puts one user store under load from eight threads at once and checks afterwards that no call was
 * lost or mixed up with another's. Each thread first tries to create the same address, which one
 * of them wins, then creates a user of its own and writes and reads it back twenty times. The
 * workers make no test assertions: they leave counts in atomics and texts in a slot per thread,
 * and the main thread judges these after joining them all.
 */
#include "Pylvan/Realm/UserStore.h"

#include "Support/Thrown.h"
#include "Support/UserStoreTesting.h"

#include <gtest/gtest.h>

#include <QSet>

#include <atomic>
#include <thread>
#include <vector>

namespace UserStoreConcurrencyTestLocal {

using namespace UserStoreTesting;

namespace {

// Eight threads create, look up and update users through one store. The
// connection stays on the store's own thread; every call is handed over.
// Mended: two creators of one address could both pass the e-mail check.
TEST_F(UserStoreTest, EightThreadsShareOneStoreAndOneAddressGoesToOneOfThem)
{
    Realm::UserStore& users = open();
    constexpr int threads = 8;
    constexpr int rounds = 20;
    std::atomic<int> sharedCreated{0};
    std::atomic<int> sharedRefused{0};
    // Sized before any thread starts: each worker writes only its own element, so the vectors
    // never reallocate and need no lock.
    std::vector<QString> failures(threads);
    std::vector<qint32> ids(threads, -1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, since the loop goes on changing it.
        workers.emplace_back([&, t] {
            try {
                const QString refusal = TestSupport::thrownMessage(
                    [&] { users.createUser("shared", "shared@example.org", "", "", true); });
                if (refusal == "<nothing thrown>")
                    ++sharedCreated;
                else if (refusal == "User with this email address already exists.")
                    ++sharedRefused;
                else
                    failures[t] = "shared: " + refusal;

                const QString email = QString("user%1@example.org").arg(t);
                Realm::User own = users.createUser(QString("user %1").arg(t), email, "Acme", "", false);
                ids[t] = own.id();
                for (int i = 0; i < rounds; ++i) {
                    own.setDescription(QString("round %1").arg(i));
                    own.addDeviceToken(QString("token-%1-%2").arg(t).arg(i));
                    const std::optional<Realm::User> byEmail = users.getUserByEmail(email);
                    const std::optional<Realm::User> byToken =
                        users.getUserByDeviceToken(QString("token-%1-%2").arg(t).arg(i));
                    if (!byEmail || byEmail->id() != own.id() || byEmail->description() != QString("round %1").arg(i) ||
                        !byToken || byToken->id() != own.id())
                        failures[t] = QString("round %1 read back wrong").arg(i);
                    users.users();
                    users.userCount();
                }
            } catch (const Exception& e) {
                // An exception leaving a thread's function would end the whole test program, so it
                // becomes this thread's failure text.
                failures[t] = e.message();
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(failures[t], QString()) << "thread " << t;
    EXPECT_EQ(sharedCreated.load(), 1);
    EXPECT_EQ(sharedRefused.load(), threads - 1);
    // Eight users of their own and one shared user make nine; the seven refused attempts leave no
    // row.
    EXPECT_EQ(users.userCount(), unsigned(threads + 1));
    QSet<qint32> distinct;
    for (int t = 0; t < threads; ++t) {
        distinct.insert(ids[t]);
        EXPECT_EQ(users.deviceTokens(ids[t]).size(), rounds);
    }
    EXPECT_EQ(distinct.size(), threads);
    EXPECT_EQ(users.users().size(), threads + 1);
}

} // namespace

} // namespace UserStoreConcurrencyTestLocal
