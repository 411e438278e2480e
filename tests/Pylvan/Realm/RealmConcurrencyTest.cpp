// Readers of a realm's address book on pool threads while fetches replace
// it on the realm's thread, and guest invitations queued from pool threads
// while the invitation client's wait runs out. Written for
// ThreadSanitizer; under the other sanitizers it checks what every reader
// and caller sees.
#include "Pylvan/Realm/AddressBookClient.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/GuestInvitationClient.h"
#include "Pylvan/Realm/Realm.h"

#include "Support/FakeRealmWorld.h"

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QHash>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <atomic>

namespace RealmConcurrencyTestLocal {

namespace {

using Realm::AddressBook;
using Entry = Realm::AddressBook::Entry;
using TestSupport::failureOf;

struct RealmConcurrencyTest : FakeRealmWorld {
    QThreadPool callers;
};

TEST_F(RealmConcurrencyTest, ReadersSeeOneWholeBookWhileFetchesReplaceIt)
{
    const Realm::DeviceKey annsFirst = RealmTesting::signedDevice();
    const Realm::DeviceKey annsSecond = RealmTesting::signedDevice();
    const AddressBook first(List<Entry>{RealmTesting::entry("Ann", "ann@example.org", {annsFirst})});
    const AddressBook second(List<Entry>{RealmTesting::entry("Ann", "ann@example.org", {annsSecond}),
                                         RealmTesting::entry("Bob", "bob@example.org", {annsFirst})});
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("realm");
    RealmTesting::writeRealmFiles(path, RealmTesting::configJson(realm), RealmTesting::userJson());
    connectRealm();
    Realm::Realm realmObject(hub, path, nullptr, clock);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    QList<QFuture<void>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.append(QtConcurrent::run(&callers, [&] {
            while (!stop) {
                const AddressBook book = realmObject.addressBook();
                if (book.size() == 0) {
                    ++reads;
                    continue;
                }
                if (book != first && book != second)
                    ++torn;
                try {
                    const Entry ann = book.searchByName("Ann");
                    if (book.searchByEmail("ann@example.org") != ann)
                        ++torn;
                    if (book.searchByPeerKey(annsFirst.peerKey()) != book.entryAt(book == first ? 0 : 1))
                        ++torn;
                } catch (const Exception&) {
                    ++torn;
                }
                ++reads;
            }
        }));
    }
    for (int round = 0; round < 20; ++round) {
        realmSide.answerBook((round % 2 ? second : first).toJson(AddressBook::Format::V2));
        realmObject.fetchAddressBook();
        ASSERT_TRUE(spinUntil([&] { return realmSide.count("GetAddressBookV2") == round + 1; }));
        ASSERT_TRUE(spinUntil([&] { return !realmObject.findChild<Realm::AddressBookClient*>(); }));
        EXPECT_EQ(realmObject.addressBook(), round % 2 ? second : first);
    }
    stop = true;
    for (QFuture<void>& reader : readers)
        reader.waitForFinished();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST_F(RealmConcurrencyTest, InvitationsQueuedFromPoolThreadsWhileTheWaitRunsOutAllGoOutOnce)
{
    Realm::GuestInvitationClient client(hub, realm, nullptr, clock);
    const UnencryptedInvitation invitation(AccessControlListMember(), QByteArray(64, 'k'));
    constexpr int threads = 4;
    constexpr int each = 25;
    QMutex mutex;
    QList<QFuture<void>> invitations;
    std::atomic<int> started{0};
    QList<QFuture<void>> callers_;
    for (int t = 0; t < threads; ++t) {
        callers_.append(QtConcurrent::run(&callers, [&, t] {
            for (int i = 0; i < each; ++i) {
                const QFuture<void> done = client.inviteGuestUser(QStringLiteral("t%1").arg(t), QString::number(i),
                                                                  QString(), QString(), invitation);
                QMutexLocker locker(&mutex);
                invitations.append(done);
                ++started;
            }
        }));
    }
    // The wait runs out again and again while the callers queue.
    while (started < threads * each) {
        clock.advance(Realm::Constants::connectionWaitMs);
        QCoreApplication::processEvents();
    }
    for (QFuture<void>& caller : callers_)
        caller.waitForFinished();
    settle();
    clock.advance(Realm::Constants::connectionWaitMs);
    ASSERT_TRUE(pumpUntil([&] {
        QMutexLocker locker(&mutex);
        for (const QFuture<void>& done : invitations)
            if (!done.isFinished())
                return false;
        return true;
    }));
    for (const QFuture<void>& done : invitations)
        EXPECT_EQ(failureOf(done), QString());
    EXPECT_EQ(client.queued(), 0);

    // Each one once, and each caller's in its call order.
    const auto requests = realmSide.requestsOf("InviteGuestUser");
    ASSERT_EQ(requests.size(), threads * each);
    QHash<QString, int> next;
    for (const auto& request : requests) {
        const QString caller = request.body.value("name").toString();
        EXPECT_EQ(request.body.value("email").toString().toInt(), next.value(caller)) << caller.toStdString();
        next[caller] = request.body.value("email").toString().toInt() + 1;
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next.value(QStringLiteral("t%1").arg(t)), each);
}

} // namespace

} // namespace RealmConcurrencyTestLocal
