// The receive budget of stream connections: its accounts on their own (the
// share, whole grants in the order asked, what goes back, the lease), stream
// connections over memory sockets whose peers trickle frames that hold the
// pool, and stream connections over loopback TCP, many at once, each
// receiving large frames: what they hold together stays within the budget,
// and every frame arrives.
#include "Support/EventLoop.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Support/MemorySocket.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/Stream/Connection.h"
#include "Wemba/Networking/Stream/Initiator.h"
#include "Wemba/Networking/Stream/ReceiveBudget.h"
#include "Wemba/Networking/Stream/Receiver.h"
#include "Wemba/Networking/TCP/Socket.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace StreamReceiveBudgetTestLocal {

namespace {

using Stream::ReceiveBudget;
using TestSupport::LogCapture;

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;

// An account with a context object that counts the grants it was told of.
struct Holder {
    explicit Holder(ReceiveBudget& budget) : account(budget, &context, [this] { ++told; }) {}
    QObject context;
    ReceiveBudget::Account account;
    int told = 0;
};

TEST(StreamReceiveBudget, WithinTheBaseOrAFreeShareNothingIsAskedAndBeyondItTheExcessIsGrantedWhole)
{
    ReceiveBudget budget(10 * MiB, 1 * MiB);
    Holder a(budget);
    struct Case {
        qint64 claim;
        qint64 limit;
        qint64 granted;
    };
    const qint64 base = ReceiveBudget::defaultBase;
    // In this order, on one account.
    const std::vector<Case> cases = {
        {0, base, 0},
        {base, base, 0},
        {1 * MiB, 1 * MiB, 0},
        {3 * MiB, 3 * MiB, 2 * MiB},
        {2 * MiB, 2 * MiB, 1 * MiB},
        {11 * MiB, 11 * MiB, 10 * MiB},
        {512 * KiB, 1 * MiB, 0},
        {0, 1 * MiB, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a.account.claim(c.claim), c.limit) << c.claim;
        EXPECT_EQ(a.account.limit(), c.limit) << c.claim;
        EXPECT_EQ(budget.granted(), c.granted) << c.claim;
        EXPECT_FALSE(a.account.isWaiting()) << c.claim;
    }
    EXPECT_EQ(budget.peakGranted(), 10 * MiB);
    EXPECT_EQ(budget.freeShares(), ReceiveBudget::defaultFreeShares - 1) << "kept until given back";
    EXPECT_EQ(a.account.giveBack(), base);
    EXPECT_EQ(a.account.limit(), base);
    EXPECT_EQ(budget.freeShares(), ReceiveBudget::defaultFreeShares);
    drainEvents();
    EXPECT_EQ(a.told, 0) << "grants given at once are not told";
}

// Accounts in the order they claim, two free shares of 1 MiB, a pool of
// 4 MiB, a base of 64 KiB: once the free shares are held, an account asks
// the pool for everything beyond its base, whole and in order, where before
// every account held a share without asking.
TEST(StreamReceiveBudget, BeyondTheFreeSharesAnAccountAsksThePoolForAllAboveItsBase)
{
    ReceiveBudget budget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 2, 64 * KiB);
    struct Case {
        qint64 claim;
        qint64 limit;
        bool waiting;
        qint64 granted;
        int freeShares;
    };
    const std::vector<Case> cases = {
        {1 * MiB, 1 * MiB, false, 0, 1},
        {64 * KiB, 64 * KiB, false, 0, 1},                    // within the base: no free share taken
        {512 * KiB, 1 * MiB, false, 0, 0},                    // the last free share
        {1 * MiB, 1 * MiB, false, 1 * MiB - 64 * KiB, 0},     // the pool, beyond the base
        {3 * MiB, 3 * MiB, false, 4 * MiB - 128 * KiB, 0},    // the pool, whole
        {1 * MiB, 64 * KiB, true, 4 * MiB - 128 * KiB, 0},    // 960 KiB asked, 128 KiB free: nothing of it
        {100 * KiB, 64 * KiB, true, 4 * MiB - 128 * KiB, 0},  // 36 KiB would fit, but behind the other
        {0, 64 * KiB, false, 4 * MiB - 128 * KiB, 0},
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        holders.push_back(std::make_unique<Holder>(budget));
        EXPECT_EQ(holders.back()->account.claim(c.claim), c.limit) << i;
        EXPECT_EQ(holders.back()->account.isWaiting(), c.waiting) << i;
        EXPECT_EQ(budget.granted(), c.granted) << i;
        EXPECT_EQ(budget.freeShares(), c.freeShares) << i;
    }
    // A free share back goes to the first waiting account, which then needs
    // no pool bytes; the pool bytes then fit the next.
    holders[0]->account.giveBack();
    EXPECT_EQ(holders[5]->account.limit(), 1 * MiB);
    EXPECT_FALSE(holders[5]->account.isWaiting());
    EXPECT_EQ(holders[6]->account.limit(), 100 * KiB);
    EXPECT_FALSE(holders[6]->account.isWaiting());
    EXPECT_EQ(budget.freeShares(), 0);
    EXPECT_EQ(budget.granted(), 4 * MiB - 128 * KiB + 36 * KiB);
    drainEvents();
    EXPECT_EQ(holders[5]->told, 1);
    EXPECT_EQ(holders[6]->told, 1);
    EXPECT_EQ(holders[4]->told, 0);
}

// However many accounts claim a share's worth each, what they may hold in
// all stays within the free shares, the pool and a base each; every claim is
// granted in turn as the ones before give back.
TEST(StreamReceiveBudget, ManyAccountsClaimingAShareEachHoldNoMoreThanTheFreeSharesThePoolAndABaseEach)
{
    constexpr int accounts = 300;
    const qint64 share = ReceiveBudget::defaultShare;
    ReceiveBudget budget(ReceiveBudget::defaultPool, share);
    const qint64 bound =
        ReceiveBudget::defaultFreeShares * share + budget.pool() + accounts * ReceiveBudget::defaultBase;
    std::vector<std::unique_ptr<Holder>> holders;
    qint64 held = 0;
    for (int i = 0; i < accounts; ++i) {
        holders.push_back(std::make_unique<Holder>(budget));
        held += holders.back()->account.claim(share);
    }
    EXPECT_LE(held, bound) << "a share each would be " << accounts * share;
    EXPECT_EQ(budget.freeShares(), 0);
    EXPECT_GT(budget.waiting(), 0);
    // Each gives back in the order they came; every one is granted its share
    // by then, and the total never passes the bound.
    for (int i = 0; i < accounts; ++i) {
        drainEvents();
        ASSERT_FALSE(holders[i]->account.isWaiting()) << i;
        ASSERT_EQ(holders[i]->account.limit(), share) << i;
        held = 0;
        for (const auto& holder : holders)
            held += holder->account.limit();
        ASSERT_LE(held, bound) << i;
        holders[i]->account.giveBack();
    }
    EXPECT_EQ(budget.granted(), 0);
    EXPECT_EQ(budget.freeShares(), ReceiveBudget::defaultFreeShares);
}

TEST(StreamReceiveBudget, AClaimThatDoesNotFitWaitsWithNothingPartialAndIsToldWhenGranted)
{
    ReceiveBudget budget(4 * MiB, 1 * MiB);
    Holder a(budget);
    Holder b(budget);
    EXPECT_EQ(a.account.claim(4 * MiB), 4 * MiB);
    EXPECT_EQ(b.account.claim(3 * MiB), 1 * MiB) << "2 MiB asked, 1 MiB free: nothing of it";
    EXPECT_TRUE(b.account.isWaiting());
    EXPECT_EQ(budget.granted(), 3 * MiB);
    EXPECT_EQ(budget.waiting(), 1);

    a.account.claim(2 * MiB);
    EXPECT_FALSE(b.account.isWaiting()) << "a's 2 MiB back leave 3 MiB free";
    EXPECT_EQ(b.account.limit(), 3 * MiB);
    EXPECT_EQ(budget.granted(), 3 * MiB);
    EXPECT_EQ(b.told, 0) << "told from the event loop";
    drainEvents();
    EXPECT_EQ(b.told, 1);
    EXPECT_EQ(a.told, 0);
}

TEST(StreamReceiveBudget, GrantsGoInTheOrderAskedSoALargeClaimIsNotPassedBySmallOnes)
{
    ReceiveBudget budget(8 * MiB, 1 * MiB);
    Holder holding(budget);
    Holder large(budget);
    Holder small(budget);
    holding.account.claim(7 * MiB);
    EXPECT_EQ(large.account.claim(7 * MiB), 1 * MiB);
    EXPECT_EQ(small.account.claim(2 * MiB), 1 * MiB) << "1 MiB would fit, but the large claim came first";
    EXPECT_TRUE(small.account.isWaiting());
    EXPECT_EQ(budget.granted(), 6 * MiB);

    holding.account.claim(0);
    EXPECT_FALSE(large.account.isWaiting());
    EXPECT_FALSE(small.account.isWaiting());
    EXPECT_EQ(budget.granted(), 7 * MiB);
    drainEvents();
    EXPECT_EQ(large.told, 1);
    EXPECT_EQ(small.told, 1);
}

TEST(StreamReceiveBudget, AWaitingClaimLoweredWithinWhatItHoldsLeavesTheQueueAndLetsOthersOn)
{
    ReceiveBudget budget(4 * MiB, 1 * MiB);
    Holder holding(budget);
    Holder blocked(budget);
    Holder behind(budget);
    holding.account.claim(4 * MiB);
    blocked.account.claim(5 * MiB);
    behind.account.claim(2 * MiB);
    EXPECT_EQ(budget.waiting(), 2);
    // The frames it held were handed on: it no longer wants pool bytes.
    EXPECT_EQ(blocked.account.claim(1 * MiB), 1 * MiB);
    EXPECT_FALSE(blocked.account.isWaiting());
    EXPECT_FALSE(behind.account.isWaiting()) << "1 MiB free was held back only by the claim in front";
    EXPECT_EQ(behind.account.limit(), 2 * MiB);
    drainEvents();
    EXPECT_EQ(blocked.told, 0);
    EXPECT_EQ(behind.told, 1);
}

TEST(StreamReceiveBudget, AnAccountThatGoesGivesBackItsGrantAndIsNeverTold)
{
    ReceiveBudget budget(4 * MiB, 1 * MiB);
    auto holding = std::make_unique<Holder>(budget);
    auto waiting = std::make_unique<Holder>(budget);
    Holder next(budget);
    holding->account.claim(5 * MiB);
    waiting->account.claim(3 * MiB);
    next.account.claim(4 * MiB);
    EXPECT_EQ(budget.waiting(), 2);
    holding.reset();
    EXPECT_FALSE(waiting->account.isWaiting());
    EXPECT_TRUE(next.account.isWaiting()) << "2 MiB free, 3 MiB asked";
    waiting.reset();
    EXPECT_FALSE(next.account.isWaiting());
    EXPECT_EQ(budget.granted(), 3 * MiB);
    EXPECT_EQ(budget.waiting(), 0);
    drainEvents();
    EXPECT_EQ(next.told, 1);
}

TEST(StreamReceiveBudget, TheGrantIsToldOnTheContextsThread)
{
    ReceiveBudget budget(2 * MiB, 1 * MiB);
    QThread thread;
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    std::atomic<QThread*> toldOn{nullptr};
    ReceiveBudget::Account account(budget, &context, [&] { toldOn = QThread::currentThread(); });
    Holder holding(budget);
    holding.account.claim(3 * MiB);
    account.claim(2 * MiB);
    EXPECT_TRUE(account.isWaiting());
    holding.account.claim(0);
    EXPECT_TRUE(pumpUntil([&] { return toldOn.load() != nullptr; }));
    EXPECT_EQ(toldOn.load(), &thread);
    thread.quit();
    thread.wait();
}

TEST(StreamReceiveBudget, AHolderMustKeepTheLeasesRateBeyondTheGraceOnlyWhileOthersWait)
{
    // 1,000 bytes a second after 2 s.
    ReceiveBudget budget(4 * MiB, 1 * MiB, {1000, 2000});
    Holder holder(budget);
    Holder other(budget);
    struct Step {
        // Before the call: the other account waits, or wants nothing.
        bool othersWait;
        qint64 received;
        qint64 elapsedMs;
        bool arriving;
        bool keeps;
    };
    // In this order, on one account holding 3 MiB of the pool.
    const std::vector<Step> steps = {
        {false, 0, 1000, true, true},       // nobody waits: no lease
        {true, 10, 1000, true, true},       // the lease starts at 10 bytes
        {true, 10, 2000, true, true},       // within the grace
        {true, 1010, 1000, true, true},     // 1 s beyond it: 1,000 owed, 1,000 came
        {true, 1509, 500, true, false},     // 1.5 s beyond it: 1,500 owed, 1,499 came
        {true, 1509, 5000, false, true},    // its frames are whole: no lease
        {true, 1509, 1000, true, true},     // a new lease starts
        {true, 1600, 2000, true, true},     // within the grace: 91 came, none owed
        {false, 1600, 1000, true, true},    // nobody waits
        {true, 1600, 1000, true, true},     // a new lease starts...
        {true, 1600, 2000, true, true},     // ...with a new grace
    };
    ASSERT_EQ(holder.account.claim(4 * MiB), 4 * MiB);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        other.account.claim(step.othersWait ? 3 * MiB : 0);
        ASSERT_EQ(other.account.isWaiting(), step.othersWait) << i;
        EXPECT_EQ(holder.account.keepsLease(step.received, step.elapsedMs, step.arriving), step.keeps) << i;
    }
    EXPECT_FALSE(holder.account.keepsLease(1600, 1, true)) << "1 ms beyond the grace, a byte is owed";
    EXPECT_TRUE(holder.account.keepsLease(1601, 0, true));
    EXPECT_FALSE(holder.account.keepsLease(1601 + 999, 1000, true)) << "1,001 owed";
    EXPECT_TRUE(holder.account.keepsLease(1601 + 1000, 0, true));
}

TEST(StreamReceiveBudget, AnAccountWithoutPoolBytesOrWaitingItselfOwesNoLease)
{
    ReceiveBudget budget(4 * MiB, 1 * MiB, {1000, 0});
    Holder holding(budget);
    Holder waiting(budget);
    Holder within(budget);
    holding.account.claim(5 * MiB);
    waiting.account.claim(2 * MiB);
    within.account.claim(1 * MiB);
    ASSERT_TRUE(waiting.account.isWaiting());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(within.account.keepsLease(0, 60000, true)) << "no pool bytes";
        EXPECT_TRUE(waiting.account.keepsLease(0, 60000, true)) << "held back by the budget, not by its peer";
    }
    EXPECT_TRUE(holding.account.keepsLease(0, 60000, true));
    EXPECT_FALSE(holding.account.keepsLease(0, 1, true)) << "no grace: owed from the start";
}

// A budget that tells members from strangers: 8 free shares of 1 MiB, a pool
// of 8 MiB, and of them at most 2 shares and 4 MiB for all strangers.
struct ClassifyingBudget {
    ClassifyingBudget(ReceiveBudget::Lease lease = ReceiveBudget::defaultLease)
        : budget(8 * MiB, 1 * MiB, lease, 8, 64 * KiB, {2, 4 * MiB})
    {
        budget.setMemberTest([](const PeerKey&) { return false; });
    }
    ReceiveBudget budget;
};

// Many strangers' accounts, in the order they claim, then members': the
// strangers together hold no more than their part, and a member then gets a
// free share and the pool at once, where before the strangers held all of
// both and the members waited.
TEST(StreamReceiveBudget, StrangersTogetherHoldOnlyTheirPartAndMembersGetTheRestAtOnce)
{
    ClassifyingBudget classifying;
    ReceiveBudget& budget = classifying.budget;
    struct Case {
        bool member;
        qint64 claim;
        qint64 limit;
        bool waiting;
        int freeShares;
        int strangersShares;
        qint64 strangersGranted;
    };
    const std::vector<Case> cases = {
        {false, 1 * MiB, 1 * MiB, false, 7, 1, 0},
        {false, 1 * MiB, 1 * MiB, false, 6, 2, 0},
        {false, 3 * MiB + 64 * KiB, 3 * MiB + 64 * KiB, false, 6, 2, 3 * MiB},  // beyond their shares: the pool
        {false, 64 * KiB, 64 * KiB, false, 6, 2, 3 * MiB},                     // within the base: nothing asked
        {false, 2 * MiB, 64 * KiB, true, 6, 2, 3 * MiB},                       // beyond their part: waits
        {true, 1 * MiB, 1 * MiB, false, 5, 2, 3 * MiB},                        // a member takes a free share
        {true, 5 * MiB, 5 * MiB, false, 4, 2, 3 * MiB},                        // and the pool, past the stranger
        {false, 1 * MiB, 64 * KiB, true, 4, 2, 3 * MiB},                       // behind the waiting stranger
        {true, 3 * MiB, 1 * MiB, true, 3, 2, 3 * MiB},                         // 1 MiB left: a member waits
    };
    std::vector<std::unique_ptr<Holder>> holders;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        holders.push_back(std::make_unique<Holder>(budget));
        holders.back()->account.setMember(c.member);
        EXPECT_EQ(holders.back()->account.claim(c.claim), c.limit) << i;
        EXPECT_EQ(holders.back()->account.isWaiting(), c.waiting) << i;
        EXPECT_EQ(budget.freeShares(), c.freeShares) << i;
        EXPECT_EQ(budget.strangersFreeShares(), c.strangersShares) << i;
        EXPECT_EQ(budget.grantedToStrangers(), c.strangersGranted) << i;
    }
    // The member's 4 MiB back: the waiting member is granted, though
    // strangers asked before it, and the strangers' part is still spent.
    holders[6]->account.claim(0);
    drainEvents();
    EXPECT_EQ(holders[8]->told, 1);
    EXPECT_EQ(holders[8]->account.limit(), 3 * MiB);
    EXPECT_EQ(holders[4]->told, 0);
    // A stranger's grant back: the strangers wait in their order.
    holders[2]->account.claim(0);
    drainEvents();
    EXPECT_EQ(holders[4]->told, 1);
    EXPECT_EQ(holders[7]->told, 1);
    EXPECT_EQ(budget.grantedToStrangers(), 3 * MiB - 128 * KiB);
    EXPECT_EQ(budget.waiting(), 0);
}

// A stranger that asked first, for what would fit, waits while a member
// waits: no stranger takes room a member waits for.
TEST(StreamReceiveBudget, NoStrangerIsGrantedWhileAMemberWaits)
{
    ClassifyingBudget classifying;
    ReceiveBudget& budget = classifying.budget;
    Holder holding(budget);
    Holder stranger(budget);
    Holder member(budget);
    holding.account.setMember(true);
    member.account.setMember(true);
    stranger.account.setMember(false);
    holding.account.claim(9 * MiB);
    stranger.account.claim(2 * MiB);
    ASSERT_TRUE(stranger.account.isWaiting());
    member.account.claim(5 * MiB);
    ASSERT_TRUE(member.account.isWaiting());

    holding.account.claim(6 * MiB);  // 3 MiB back: the stranger's 1 MiB would fit, the member's 4 MiB not
    EXPECT_TRUE(member.account.isWaiting());
    EXPECT_TRUE(stranger.account.isWaiting()) << "a member waits";
    holding.account.claim(4 * MiB);
    EXPECT_FALSE(member.account.isWaiting());
    EXPECT_FALSE(stranger.account.isWaiting());
    drainEvents();
    EXPECT_EQ(member.told, 1);
    EXPECT_EQ(stranger.told, 1);
}

// An account changing class takes what it holds and its place in the queue
// along: a stranger's grant stops counting against the strangers' part once
// it is a member's, and a waiting stranger that turns out a member is granted
// past the strangers.
TEST(StreamReceiveBudget, AnAccountThatChangesClassTakesItsHoldingsAlong)
{
    ClassifyingBudget classifying;
    ReceiveBudget& budget = classifying.budget;
    Holder first(budget);
    Holder second(budget);
    first.account.setMember(false);
    second.account.setMember(false);
    first.account.claim(3 * MiB);
    EXPECT_EQ(budget.grantedToStrangers(), 2 * MiB);
    EXPECT_EQ(budget.strangersFreeShares(), 1);
    EXPECT_EQ(second.account.claim(4 * MiB), 1 * MiB);
    ASSERT_TRUE(second.account.isWaiting()) << "3 MiB more would pass the strangers' part";
    first.account.setMember(true);
    EXPECT_EQ(budget.grantedToStrangers(), 3 * MiB) << "the second's grant";
    EXPECT_EQ(budget.strangersFreeShares(), 1);
    EXPECT_FALSE(second.account.isWaiting()) << "the first's 2 MiB no longer count as a stranger's";
    second.account.setMember(true);
    EXPECT_EQ(budget.grantedToStrangers(), 0);
    EXPECT_EQ(budget.strangersFreeShares(), 0);
    first.account.giveBack();
    second.account.giveBack();
    EXPECT_EQ(budget.granted(), 0);
    EXPECT_EQ(budget.freeShares(), 8);
}

// With a member test, a member's account keeps its pool bytes at any pace
// while others wait, where a stranger's at the same pace loses them; without
// a test every account owes the lease, as before.
TEST(StreamReceiveBudget, OnlyStrangersOweTheLeaseWhenMembersAreKnown)
{
    struct Case {
        bool classifying;
        bool member;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {true, true, true},
        {true, false, false},
        {false, true, false},
    };
    for (const Case& c : cases) {
        ReceiveBudget budget(4 * MiB, 1 * MiB, {1000, 0}, 8, 64 * KiB, {8, 4 * MiB});
        if (c.classifying)
            budget.setMemberTest([](const PeerKey&) { return false; });
        Holder holding(budget);
        Holder waiting(budget);
        holding.account.setMember(c.member);
        holding.account.claim(4 * MiB);
        waiting.account.claim(3 * MiB);
        ASSERT_TRUE(waiting.account.isWaiting());
        EXPECT_TRUE(holding.account.keepsLease(0, 1000, true));
        EXPECT_EQ(holding.account.keepsLease(10, 60000, true), c.keeps) << c.classifying << c.member;
    }
}

// Any holder, member or stranger, of a free share or of pool bytes, whose
// arriving frame gets no byte for the stall time, stalls, whoever waits or
// not; before, a holder kept them as long as it liked while nobody waited,
// and a free share's holder for ever.
TEST(StreamReceiveBudget, AHolderWhoseArrivingFrameGetsNoByteForTheStallTimeStalls)
{
    const ReceiveBudget::Lease lease = {1000, 0, 30000};
    struct Step {
        qint64 received;
        qint64 elapsedMs;
        bool arriving;
        bool stalls;
    };
    // In this order, on one holding account, nobody waiting.
    const std::vector<Step> steps = {
        {100, 1000, true, false},     // watched from here
        {100, 29000, true, false},    // 29 s without a byte
        {101, 5000, true, false},     // a byte: counted anew
        {101, 29999, true, false},
        {101, 1, true, true},         // 30 s without a byte
        {101, 60000, false, false},   // its frames are whole: nothing arriving
        {101, 1000, true, false},     // watched anew
        {101, 30000, true, true},
    };
    struct Holding {
        const char* what;
        bool member;
        qint64 claim;
    };
    for (const Holding& holding : {Holding{"a member's grant", true, 3 * MiB},
                                   Holding{"a stranger's grant", false, 3 * MiB},
                                   Holding{"a member's free share", true, 1 * MiB},
                                   Holding{"a stranger's free share", false, 1 * MiB}}) {
        ReceiveBudget budget(8 * MiB, 1 * MiB, lease, 8, 64 * KiB, {2, 4 * MiB});
        budget.setMemberTest([](const PeerKey&) { return false; });
        Holder holder(budget);
        holder.account.setMember(holding.member);
        holder.account.claim(holding.claim);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            EXPECT_EQ(holder.account.stalls(step.received, step.elapsedMs, step.arriving), step.stalls)
                << holding.what << " " << i;
        }
    }
    // Within the base, or waiting for the budget, nothing is held or the
    // budget holds the frame back.
    ReceiveBudget budget(4 * MiB, 1 * MiB, lease, 1, 64 * KiB);
    Holder within(budget);
    Holder share(budget);
    Holder waiting(budget);
    within.account.claim(64 * KiB);
    share.account.claim(1 * MiB);
    waiting.account.claim(6 * MiB);
    ASSERT_TRUE(waiting.account.isWaiting());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(within.account.stalls(0, 60000, true));
        EXPECT_FALSE(waiting.account.stalls(0, 60000, true));
    }
}

// While others wait, any holder of a free share or of pool bytes, member or
// stranger, keeps it only while its arriving frame averages the floor over
// the window: a byte every 15 s loses it at the window's end, 20 KiB/s or
// the floor itself keep it, and nobody waiting cuts nothing. Before, a byte
// in the stall time kept it for good, a member's pool bytes at any pace.
// A member put on probation counts as a stranger until it ends; the budget
// remembers a bounded number of such peers, forgetting first the one whose
// probation ends first.
TEST(StreamReceiveBudget, AMemberOnProbationCountsAsAStrangerUntilItEndsAndTheProbationsAreBounded)
{
    ReceiveBudget::Lease lease = ReceiveBudget::defaultLease;
    lease.probationMs = 300;
    ReceiveBudget budget(8 * MiB, MiB, lease, 4, 64 * KiB);
    budget.setMemberTest([](const PeerKey&) { return true; });
    const PeerKey trickler = PrivateKey::random().publicKey();
    const PeerKey other = PrivateKey::random().publicKey();
    budget.putOnProbation(trickler);
    EXPECT_FALSE(budget.isMember(trickler));
    EXPECT_TRUE(budget.isMember(other));
    QElapsedTimer waited;
    waited.start();
    while (budget.onProbation(trickler) && waited.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_TRUE(budget.isMember(trickler));

    lease.probationMs = 600000;
    ReceiveBudget bounded(8 * MiB, MiB, lease, 4, 64 * KiB);
    const PeerKey first = PrivateKey::random().publicKey();
    bounded.putOnProbation(first);
    std::vector<PeerKey> later;
    for (int i = 0; i < ReceiveBudget::probationLimit; ++i) {
        later.push_back(PrivateKey::random().publicKey());
        bounded.putOnProbation(later.back());
    }
    EXPECT_FALSE(bounded.onProbation(first)) << "the one ending first is forgotten";
    EXPECT_TRUE(bounded.onProbation(later.front()));
    EXPECT_TRUE(bounded.onProbation(later.back()));
}

TEST(StreamReceiveBudget, WhileOthersWaitAHolderKeepsItsRoomOnlyAtTheFloorRateOverTheWindow)
{
    using Floor = ReceiveBudget::Account::Floor;
    // The stranger's lease out of the way; the floor at the defaults.
    const ReceiveBudget::Lease lease = {1, 3600000, 3600000, 1024, 30000};
    struct Pace {
        const char* what;
        // Bytes every `everyMs`, none in the seconds of the quiet link: from
        // `quietFrom` on for `quietFor` seconds, again every `quietEvery`
        // seconds (0: once).
        qint64 bytes;
        qint64 everyMs;
        int quietFrom = 0;
        int quietFor = 0;
        int quietEvery = 0;
    };
    const Pace trickle = {"a byte every 15 s", 1, 15000};
    const Pace link = {"20 KiB/s", 20 * KiB, 1000};
    const Pace atTheFloor = {"1 KiB/s", KiB, 1000};
    const Pace belowTheFloor = {"1,000 bytes a second", 1000, 1000};
    const Pace outage = {"2 KiB/s with a 20 s outage at 5 s", 2 * KiB, 1000, 5, 20};
    const Pace lateOutage = {"2 KiB/s with a 20 s outage at 40 s", 2 * KiB, 1000, 40, 20};
    const Pace straddling = {"2 KiB/s with a 28 s outage at 20 s", 2 * KiB, 1000, 20, 28};
    const Pace slowOutage = {"1,500 bytes a second with a 10 s outage at 3 s", 1500, 1000, 3, 10};
    const Pace quietMostly = {"2 KiB/s, quiet 20 s of every 30 s", 2 * KiB, 1000, 1, 20, 30};
    const Pace bursts = {"1,500 bytes at once every 10 s", 1500, 10000};
    const Pace outageOfATrickle = {"700 bytes a second with a 20 s outage at 5 s", 700, 1000, 5, 20};
    struct Case {
        const char* holding;
        bool member;
        qint64 claim;
        Pace pace;
        bool othersWait;
        // Seconds after the first check at which it loses its room, and
        // how; 0: never within ten minutes.
        int cutAfter;
        Floor how;
    };
    const std::vector<Case> cases = {
        {"a member's grant", true, 3 * MiB, trickle, true, 30, Floor::Trickles},
        {"a stranger's grant", false, 3 * MiB, trickle, true, 30, Floor::Trickles},
        {"a member's free share", true, 1 * MiB, trickle, true, 30, Floor::Trickles},
        {"a stranger's free share", false, 1 * MiB, trickle, true, 30, Floor::Trickles},
        {"a member's grant", true, 3 * MiB, belowTheFloor, true, 30, Floor::Trickles},
        {"a member's grant", true, 3 * MiB, atTheFloor, true, 0, Floor::Kept},
        {"a member's grant", true, 3 * MiB, link, true, 0, Floor::Kept},
        {"a stranger's free share", false, 1 * MiB, link, true, 0, Floor::Kept},
        {"a member's grant", true, 3 * MiB, trickle, false, 0, Floor::Kept},
        {"a stranger's free share", false, 1 * MiB, trickle, false, 0, Floor::Kept},
        // A link that goes quiet for a while keeps its room: before, these
        // fell below the floor at 30 s.
        {"a member's free share", true, 1 * MiB, outage, true, 0, Floor::Kept},
        {"a member's grant", true, 3 * MiB, outage, true, 0, Floor::Kept},
        {"a member's grant", true, 3 * MiB, lateOutage, true, 0, Floor::Kept},
        {"a member's grant", true, 3 * MiB, straddling, true, 0, Floor::Kept},
        {"a member's grant", true, 3 * MiB, slowOutage, true, 0, Floor::Kept},
        {"a stranger's free share", false, 1 * MiB, outage, true, 0, Floor::Kept},
        // Quiet in every window, or bursts that make up for nothing: the
        // second window short in a row loses it, without a trickle.
        {"a member's grant", true, 3 * MiB, quietMostly, true, 60, Floor::Quiet},
        {"a member's grant", true, 3 * MiB, bursts, true, 60, Floor::Quiet},
        // Below the floor while its bytes come, an outage is no excuse.
        {"a member's grant", true, 3 * MiB, outageOfATrickle, true, 30, Floor::Trickles},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.holding) + " at " + c.pace.what + (c.othersWait ? "" : ", alone");
        ReceiveBudget budget(8 * MiB, 1 * MiB, lease, 8, 64 * KiB, {2, 4 * MiB});
        budget.setMemberTest([](const PeerKey&) { return false; });
        Holder holder(budget);
        Holder other(budget);
        holder.account.setMember(c.member);
        holder.account.claim(c.claim);
        ASSERT_GT(holder.account.limit(), budget.base()) << what;
        if (c.othersWait) {
            other.account.claim(budget.pool() + 2 * MiB);
            ASSERT_TRUE(other.account.isWaiting()) << what;
        }
        const Pace& pace = c.pace;
        const auto quiet = [&pace](int second) {
            if (pace.quietFor == 0 || second < pace.quietFrom)
                return false;
            const int into = second - pace.quietFrom;
            return (pace.quietEvery == 0 ? into : into % pace.quietEvery) < pace.quietFor;
        };
        qint64 received = 0;
        int cutAfter = 0;
        Floor how = Floor::Kept;
        for (int second = 0; second <= 600 && cutAfter == 0; ++second) {
            if (second > 0 && second * 1000 % pace.everyMs == 0 && !quiet(second))
                received += pace.bytes;
            const Floor floor = holder.account.checkFloor(received, second == 0 ? 0 : 1000, true);
            if (floor == Floor::Quiet || floor == Floor::Trickles) {
                cutAfter = second;
                how = floor;
            }
        }
        EXPECT_EQ(cutAfter, c.cutAfter) << what;
        EXPECT_EQ(int(how), int(c.how)) << what;
    }
}

// The floor's window on one account holding pool bytes: it starts with the
// first check at which others wait, starts over whenever nobody waits or the
// frame is whole, and anew after each window kept, so a fast start does not
// pay for a trickle after it.
TEST(StreamReceiveBudget, TheFloorsWindowStartsOverWhenNobodyWaitsTheFrameIsWholeOrItIsKept)
{
    // 1,000 bytes a second over 10 s.
    ReceiveBudget budget(4 * MiB, 1 * MiB, {1, 3600000, 3600000, 1000, 10000});
    Holder holder(budget);
    Holder other(budget);
    using Floor = ReceiveBudget::Account::Floor;
    struct Step {
        bool othersWait;
        qint64 received;
        qint64 elapsedMs;
        bool arriving;
        Floor floor;
    };
    const std::vector<Step> steps = {
        {false, 0, 1000, true, Floor::Kept},          // nobody waits
        {true, 0, 1000, true, Floor::Kept},           // the window starts at 0
        {true, 5000, 9999, true, Floor::Kept},        // within it
        {true, 9999, 1, true, Floor::Trickles},       // 10 s: 10,000 owed, 9,999 came while bytes came
        {true, 9999, 1000, false, Floor::Kept},       // its frames are whole
        {true, 9999, 1000, true, Floor::Kept},        // a new window at 9,999
        {true, 9999, 5000, true, Floor::Kept},
        {false, 9999, 5000, true, Floor::Kept},       // nobody waits: it starts over
        {true, 10000, 1000, true, Floor::Kept},       // a new window at 10,000
        {true, 10000 + 100000, 10000, true, Floor::Kept},  // kept, with much to spare
        {true, 10000 + 100000, 10000, true, Floor::Excused},  // the spare does not carry over; nothing came
        {true, 10000 + 102000, 2000, true, Floor::Kept},      // 1,000 bytes a second while bytes come
        {true, 10000 + 102000, 8000, true, Floor::Quiet},     // the second window in a row short
        {true, 10000 + 102000, 1000, false, Floor::Kept},     // its frames are whole: it starts over
        {true, 10000 + 102000, 1000, true, Floor::Kept},      // a new window, nothing excused before
        {true, 10000 + 102000, 10000, true, Floor::Excused},
        {true, 10000 + 112000, 10000, true, Floor::Kept},     // kept: the next short window is excused again
        {true, 10000 + 112000, 10000, true, Floor::Excused},
    };
    ASSERT_EQ(holder.account.claim(4 * MiB), 4 * MiB);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        other.account.claim(step.othersWait ? 3 * MiB : 0);
        ASSERT_EQ(other.account.isWaiting(), step.othersWait) << i;
        EXPECT_EQ(int(holder.account.checkFloor(step.received, step.elapsedMs, step.arriving)), int(step.floor)) << i;
    }
    // Within the base, or waiting itself, there is nothing to lose.
    Holder within(budget);
    within.account.claim(64 * KiB);
    other.account.claim(3 * MiB);
    ASSERT_TRUE(other.account.isWaiting());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(int(within.account.checkFloor(0, 60000, true)), int(Floor::Kept));
        EXPECT_EQ(int(other.account.checkFloor(0, 60000, true)), int(Floor::Kept));
    }
}

// Accounts of peers P, Q and R in the order they claim, three free shares of
// 1 MiB: while Q waits, P's second account does not take the last free
// share, where before P's accounts took every free share one after the
// other; R, holding none, does.
TEST(StreamReceiveBudget, OnePeersAccountsDoNotTakeTheLastFreeShareWhileAnotherPeerWaits)
{
    const PeerKey p = PrivateKey::random().publicKey();
    const PeerKey q = PrivateKey::random().publicKey();
    const PeerKey r = PrivateKey::random().publicKey();
    struct Case {
        const char* what;
        bool member;
    };
    for (const Case& c : {Case{"members", true}, Case{"strangers", false}}) {
        ReceiveBudget budget(8 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 3, 64 * KiB, {3, 8 * MiB});
        budget.setMemberTest([member = c.member](const PeerKey&) { return member; });
        struct Step {
            const PeerKey* peer;
            qint64 claim;
            qint64 limit;
            bool waiting;
            int freeShares;
        };
        const std::vector<Step> steps = {
            {&q, 10 * MiB, 1 * MiB, true, 2},   // a free share, and waits for 9 MiB of the pool
            {&p, 1 * MiB, 1 * MiB, false, 1},   // P's first
            {&p, 1 * MiB, 64 * KiB, true, 1},   // P's second: the last one stays, it waits for the pool
            {&r, 1 * MiB, 1 * MiB, false, 0},   // R holds none: it takes it
        };
        std::vector<std::unique_ptr<QObject>> contexts;
        std::vector<std::unique_ptr<ReceiveBudget::Account>> accounts;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            contexts.push_back(std::make_unique<QObject>());
            accounts.push_back(
                std::make_unique<ReceiveBudget::Account>(budget, contexts.back().get(), [] {}, *step.peer));
            accounts.back()->setMember(budget.isMember(*step.peer));
            EXPECT_EQ(accounts.back()->claim(step.claim), step.limit) << c.what << " " << i;
            EXPECT_EQ(accounts.back()->isWaiting(), step.waiting) << c.what << " " << i;
            EXPECT_EQ(budget.freeShares(), step.freeShares) << c.what << " " << i;
        }
        // Q stops waiting: P's second is granted from the pool.
        accounts[0]->claim(0);
        EXPECT_FALSE(accounts[2]->isWaiting()) << c.what;
        EXPECT_EQ(accounts[2]->limit(), 1 * MiB) << c.what;
        accounts.clear();
        EXPECT_EQ(budget.freeShares(), 3) << c.what;
        EXPECT_EQ(budget.granted(), 0) << c.what;
    }
}

// P holds 3 MiB of a pool of 8 MiB and X the rest; P's second account asks
// for 4 MiB, then Q for 4 MiB. When X's 5 MiB come back, P would hold 7 MiB
// of the 8: Q is granted past it, where before P's second was granted and Q
// waited until P gave back. Once nobody else waits, P's second is granted.
// A peer's only grant is never held back, and alone a peer takes all.
TEST(StreamReceiveBudget, OnePeersAccountsHoldNoMoreThanHalfThePoolWhileAnotherPeerWaits)
{
    const PeerKey p = PrivateKey::random().publicKey();
    const PeerKey q = PrivateKey::random().publicKey();
    const PeerKey x = PrivateKey::random().publicKey();
    struct Case {
        const char* what;
        bool member;
    };
    for (const Case& c : {Case{"members", true}, Case{"strangers", false}}) {
        // No free shares: every byte beyond the base is the pool's.
        ReceiveBudget budget(8 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 0, 64 * KiB, {0, 8 * MiB});
        budget.setMemberTest([member = c.member](const PeerKey&) { return member; });
        std::vector<std::unique_ptr<QObject>> contexts;
        std::vector<int> told;
        std::vector<std::unique_ptr<ReceiveBudget::Account>> accounts;
        const auto open = [&](const PeerKey& peer) -> ReceiveBudget::Account& {
            contexts.push_back(std::make_unique<QObject>());
            const std::size_t index = told.size();
            told.push_back(0);
            accounts.push_back(std::make_unique<ReceiveBudget::Account>(
                budget, contexts.back().get(), [&told, index] { ++told[index]; }, peer));
            accounts.back()->setMember(c.member);
            return *accounts.back();
        };
        ReceiveBudget::Account& p1 = open(p);
        ReceiveBudget::Account& holder = open(x);
        ReceiveBudget::Account& p2 = open(p);
        ReceiveBudget::Account& waiting = open(q);
        EXPECT_EQ(p1.claim(3 * MiB + 64 * KiB), 3 * MiB + 64 * KiB) << c.what;
        EXPECT_EQ(holder.claim(5 * MiB + 64 * KiB), 5 * MiB + 64 * KiB) << c.what;
        EXPECT_EQ(p2.claim(4 * MiB + 64 * KiB), 64 * KiB) << c.what;
        EXPECT_EQ(waiting.claim(4 * MiB + 64 * KiB), 64 * KiB) << c.what;

        holder.claim(0);
        EXPECT_TRUE(p2.isWaiting()) << c.what << ": P would hold 7 MiB of 8 while Q waits";
        EXPECT_FALSE(waiting.isWaiting()) << c.what;
        EXPECT_EQ(budget.granted(), 7 * MiB) << c.what;
        waiting.claim(0);
        EXPECT_FALSE(p2.isWaiting()) << c.what << ": nobody else waits";
        EXPECT_EQ(budget.granted(), 7 * MiB) << c.what;
        drainEvents();
        EXPECT_EQ(told, (std::vector<int>{0, 0, 1, 1})) << c.what;

        // P's only grant, 6 MiB of 8, is not held back while Q waits behind.
        p1.claim(0);
        p2.claim(0);
        waiting.claim(0);
        holder.claim(5 * MiB + 64 * KiB);
        EXPECT_EQ(p1.claim(6 * MiB + 64 * KiB), 64 * KiB) << c.what;
        EXPECT_EQ(waiting.claim(2 * MiB + 64 * KiB), 64 * KiB) << c.what;
        holder.claim(0);
        EXPECT_FALSE(p1.isWaiting()) << c.what;
        EXPECT_FALSE(waiting.isWaiting()) << c.what;
        // With nobody waiting, P takes the whole pool.
        waiting.claim(0);
        EXPECT_EQ(p2.claim(2 * MiB + 64 * KiB), 2 * MiB + 64 * KiB) << c.what;
        EXPECT_EQ(budget.granted(), 8 * MiB) << c.what;
        accounts.clear();
        EXPECT_EQ(budget.granted(), 0) << c.what;
    }
}

using SocketPtr = std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>>;
using ConnectionPtr = std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>;

// Keeps the accepted descriptors for the test.
class DescriptorServer : public QTcpServer {
public:
    std::vector<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors.push_back(descriptor); }
};

class CountingDispatcher : public Packet::Dispatcher {
public:
    explicit CountingDispatcher(std::function<void(const QByteArray&)> onPacket) : _onPacket(std::move(onPacket)) {}
    void dispatch(const QByteArray& packet) override { _onPacket(packet); }
    void disconnected() override { ++disconnects; }
    int disconnects = 0;

private:
    std::function<void(const QByteArray&)> _onPacket;
};

// The messages of the warnings logged, one a line.
QString warningsOf(const LogCapture& log)
{
    QStringList warnings;
    for (const LogEvent& event : log.events()) {
        if (event.severity == Severity::Warning)
            warnings << event.message();
    }
    return warnings.join('\n');
}

// Receiving connections over memory sockets on a clock of the test, and the
// encoders of their peers: what each peer sends, and when, is up to the test.
class TricklingPeers : public ::testing::Test {
protected:
    static constexpr auto cipher = AuthenticatedEncryption::Cipher::XChachaPoly;

    void SetUp() override { Cryptography::init(); }
    void TearDown() override
    {
        peers.clear();
        drainEvents();
    }

    // Connections made from now on use a budget of their own.
    ReceiveBudget& useBudget(qint64 pool, qint64 share, ReceiveBudget::Lease lease = ReceiveBudget::defaultLease,
                             int freeShares = ReceiveBudget::defaultFreeShares)
    {
        ownBudget = std::make_unique<ReceiveBudget>(pool, share, lease, freeShares);
        overriding = std::make_unique<ReceiveBudget::Override>(*ownBudget);
        return *ownBudget;
    }

    // The same, telling the peers of `members` from strangers.
    ReceiveBudget& useClassifyingBudget(qint64 pool, qint64 share, ReceiveBudget::Lease lease, int freeShares,
                                        ReceiveBudget::Strangers strangers)
    {
        // The override before gives the process's budget back first.
        overriding.reset();
        ownBudget =
            std::make_unique<ReceiveBudget>(pool, share, lease, freeShares, ReceiveBudget::defaultBase, strangers);
        ownBudget->setMemberTest([this](const PeerKey& peer) { return members.contains(peer); });
        overriding = std::make_unique<ReceiveBudget::Override>(*ownBudget);
        return *ownBudget;
    }

    struct Peer {
        MemorySocket* socket = nullptr;
        std::unique_ptr<Stream::Connection> connection;
        std::unique_ptr<CountingDispatcher> dispatcher;
        std::vector<QByteArray> packets;
        QByteArray frame;
        int sent = 0;

        // The next n bytes of the frame, as one read.
        void send(int n)
        {
            n = std::min(n, frame.size() - sent);
            socket->deliver(frame.mid(sent, n));
            sent += n;
        }

        // Up to `upTo` bytes of the frame in all, in reads of 64 KiB at
        // most, as far as the connection takes them: beyond that, the
        // transport's flow control holds them back.
        void sendWithinLimit(int upTo)
        {
            while (sent < std::min(upTo, frame.size()) && connection->receiveLimit() > 0)
                send(std::min({int(64 * KiB), connection->receiveLimit(), upTo - sent}));
        }
    };

    Peer& addPeer(const QByteArray& packet, const PeerKey& key = PeerKey())
    {
        auto peer = std::make_unique<Peer>();
        Peer* raw = peer.get();
        auto socket = new MemorySocket(clock.factory());
        peer->socket = socket;
        peer->dispatcher = std::make_unique<CountingDispatcher>(
            [raw](const QByteArray& received) { raw->packets.push_back(received); });
        const Sponge ours(QByteArray(Sponge::seedBytes, '\x0a'), false);
        const Sponge theirs(QByteArray(Sponge::seedBytes, '\x0b'), false);
        peer->connection = std::make_unique<Stream::Connection>(*peer->dispatcher, MemorySocketPtr(socket), ours,
                                                                theirs, key, Stream::Buffer(), cipher, nullptr);
        peer->frame = Stream::Connection::encoderFor(theirs, cipher)->encode(packet);
        peers.push_back(std::move(peer));
        return *raw;
    }

    static PeerKey freshKey() { return PrivateKey::random().publicKey(); }

    // Outlive the peers.
    ManualClock clock;
    QSet<PeerKey> members;
    std::unique_ptr<ReceiveBudget> ownBudget;
    std::unique_ptr<ReceiveBudget::Override> overriding;
    std::vector<std::unique_ptr<Peer>> peers;
};

// Two peers trickle frames whose grants fill the pool, a byte every 20 s, as
// the keepalive lets them; an honest peer's frame waits. The tricklers fall
// behind the lease, the first checked is closed, and the honest frame gets
// the pool, where before it waited as long as they trickled.
TEST_F(TricklingPeers, FramesTrickledIntoThePoolAreClosedAndAWaitingFrameGetsItsTurn)
{
    const ReceiveBudget& budget = useBudget(4 * MiB, 1 * MiB);
    Peer& first = addPeer(QByteArray(int(3 * MiB - KiB), 't'));
    Peer& second = addPeer(QByteArray(int(3 * MiB - KiB), 'u'));
    const QByteArray honestPacket(int(2 * MiB), 'h');
    Peer& honest = addPeer(honestPacket);
    first.send(int(64 * KiB));
    second.send(int(64 * KiB));
    ASSERT_EQ(budget.waiting(), 0);
    ASSERT_GT(budget.granted(), 4 * MiB - 4 * KiB) << "the tricklers hold the pool";
    honest.send(int(64 * KiB));
    ASSERT_EQ(budget.waiting(), 1);

    LogCapture log;
    qint64 waitedMs = 0;
    for (; waitedMs < 10 * 60 * 1000 && budget.waiting() > 0; waitedMs += 20000) {
        for (Peer* trickler : {&first, &second}) {
            if (!trickler->socket->closed())
                trickler->send(1);
        }
        // Held back, not silent.
        honest.socket->deliver(QByteArray());
        clock.advance(20000);
        drainEvents();
    }
    EXPECT_LE(waitedMs, 20000 + Stream::ReceiveBudget::defaultLease.graceMs)
        << "the honest frame waited while the tricklers held the pool";
    ASSERT_EQ(budget.waiting(), 0);
    EXPECT_EQ(int(first.socket->closed()) + int(second.socket->closed()), 1)
        << "one trickler's grant makes room; the other keeps what nobody waits for any more";
    EXPECT_FALSE(honest.socket->closed());
    EXPECT_EQ(log.count(Severity::Warning), 1);
    EXPECT_TRUE(log.contains(Severity::Warning, QStringLiteral("while others wait for the receive budget")));

    while (honest.sent < honest.frame.size())
        honest.send(int(64 * KiB));
    ASSERT_TRUE(pumpUntil([&] { return !honest.packets.empty(); }));
    EXPECT_EQ(honest.packets, std::vector<QByteArray>{honestPacket});
    EXPECT_TRUE(first.packets.empty());
    EXPECT_TRUE(second.packets.empty());
}

// A peer alone may send a frame from the pool as slowly as it likes, and one
// that keeps the lease's pace while others wait is not cut either.
TEST_F(TricklingPeers, ASlowFrameAloneOrOneAtTheLeasesPaceArrives)
{
    const ReceiveBudget& budget = useBudget(4 * MiB, 1 * MiB, {256 * KiB, 2000});
    const QByteArray slowPacket(int(3 * MiB), 's');
    Peer& slow = addPeer(slowPacket);
    slow.send(int(64 * KiB));
    ASSERT_GT(budget.granted(), 0);
    // Alone: a byte every 20 s for ten minutes.
    for (int i = 0; i < 30; ++i) {
        slow.send(1);
        clock.advance(20000);
    }
    ASSERT_FALSE(slow.socket->closed());
    // Now another waits, and it keeps the pace: 256 KiB a second.
    Peer& waiting = addPeer(QByteArray(int(3 * MiB + 512 * KiB), 'w'));
    waiting.send(int(64 * KiB));
    ASSERT_EQ(budget.waiting(), 1);
    while (slow.sent < slow.frame.size()) {
        slow.send(int(256 * KiB));
        waiting.socket->deliver(QByteArray());
        clock.advance(1000);
    }
    EXPECT_FALSE(slow.socket->closed());
    ASSERT_TRUE(pumpUntil([&] { return !slow.packets.empty(); }));
    EXPECT_EQ(slow.packets, std::vector<QByteArray>{slowPacket});
    ASSERT_TRUE(pumpUntil([&] { return budget.waiting() == 0; }));
    EXPECT_FALSE(waiting.socket->closed());
}

// Many peers each send all but the last KiB of a frame that fits a share, as
// far as their connections take it, and stay there. What the connections
// hold stays within the free shares, the pool and a base each, where before
// each held its frame. The ones holding pool bytes fall behind the lease
// while others wait and are closed; a peer beyond the free shares still gets
// its frame through the pool, and the free shares' holders keep theirs.
TEST_F(TricklingPeers, ManyPartialFramesHoldTheFreeSharesThePoolAndABaseEachAndAnotherFrameStillArrives)
{
    constexpr int tricklers = 12;
    constexpr int freeShares = 4;
    const ReceiveBudget& budget = useBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, freeShares);
    const qint64 bound = freeShares * budget.share() + budget.pool() + (tricklers + 1) * ReceiveBudget::defaultBase;
    // A closed connection's bytes go with it (its hub drops it).
    const auto held = [&] {
        qint64 all = 0;
        for (const auto& peer : peers)
            all += peer->socket->closed() ? 0 : peer->connection->heldBytes();
        return all;
    };
    for (int i = 0; i < tricklers; ++i) {
        Peer& trickler = addPeer(QByteArray(int(1 * MiB - 64 * KiB), char('a' + i)));
        trickler.sendWithinLimit(trickler.frame.size() - int(KiB));
    }
    drainEvents();
    EXPECT_LE(held(), bound) << "their frames whole would be " << tricklers * (1 * MiB - 64 * KiB);
    EXPECT_EQ(budget.freeShares(), 0);
    EXPECT_EQ(budget.waiting(), 4) << "4 in the free shares, 4 in the pool";
    const QByteArray honestPacket(int(1 * MiB - 64 * KiB), 'h');
    Peer& honest = addPeer(honestPacket);
    honest.sendWithinLimit(honest.frame.size());
    EXPECT_LE(honest.connection->heldBytes(), ReceiveBudget::defaultBase);

    qint64 waitedMs = 0;
    for (; waitedMs < 10 * 60 * 1000 && honest.packets.empty(); waitedMs += 20000) {
        for (const auto& peer : peers) {
            if (peer.get() == &honest || peer->socket->closed())
                continue;
            peer->sendWithinLimit(peer->frame.size() - int(KiB));
            // A byte every 20 s, as the keepalive lets them.
            if (peer->connection->receiveLimit() > 0)
                peer->send(1);
        }
        honest.sendWithinLimit(honest.frame.size());
        honest.socket->deliver(QByteArray());
        clock.advance(20000);
        drainEvents();
        ASSERT_LE(held(), bound) << waitedMs;
    }
    ASSERT_TRUE(pumpUntil([&] { return !honest.packets.empty(); }));
    EXPECT_EQ(honest.packets, std::vector<QByteArray>{honestPacket});
    EXPECT_FALSE(honest.socket->closed());
    int open = 0;
    for (const auto& peer : peers) {
        if (peer.get() != &honest) {
            EXPECT_TRUE(peer->packets.empty());
            open += int(!peer->socket->closed());
        }
    }
    EXPECT_GE(open, freeShares) << "a free share costs no lease";
}

// Strangers with keys of their own hold their free share and their part of
// the pool with partial frames, and more of them wait: a member's frame
// arrives at once, where before the strangers took every free share and the
// pool and the member's frame waited behind theirs.
TEST_F(TricklingPeers, StrangersHoldingTheirPartDoNotDelayAMembersFrame)
{
    const ReceiveBudget& budget = useClassifyingBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 4, {1, 2 * MiB});
    for (int i = 0; i < 4; ++i) {
        Peer& stranger = addPeer(QByteArray(int(3 * MiB - KiB), char('a' + i)), freshKey());
        stranger.send(int(64 * KiB));
    }
    ASSERT_EQ(budget.strangersFreeShares(), 1);
    ASSERT_GT(budget.grantedToStrangers(), 2 * MiB - 2 * KiB);
    ASSERT_EQ(budget.waiting(), 3);

    const PeerKey memberKey = freshKey();
    members.insert(memberKey);
    const QByteArray memberPacket(int(2 * MiB), 'm');
    Peer& member = addPeer(memberPacket, memberKey);
    member.sendWithinLimit(member.frame.size());
    EXPECT_EQ(member.sent, member.frame.size()) << "the member's frame was held back";
    ASSERT_TRUE(pumpUntil([&] { return !member.packets.empty(); }));
    EXPECT_EQ(member.packets, std::vector<QByteArray>{memberPacket});
    EXPECT_EQ(budget.waiting(), 3);
    EXPECT_LE(budget.grantedToStrangers(), budget.strangers().pool);
}

// A member's frame and a stranger's both hold the pool and arrive at 1 KiB a
// second, far below the lease, while another stranger waits: the stranger is
// cut, with a warning that names it and carries the rate; the member keeps its
// grant and its frame arrives, where before both were cut.
TEST_F(TricklingPeers, AMembersSlowFrameKeepsItsGrantWhereAStrangersIsCutByTheLease)
{
    const ReceiveBudget& budget = useClassifyingBudget(6 * MiB, 1 * MiB, {64 * KiB, 2000}, 1, {0, 3 * MiB});
    const PeerKey memberKey = freshKey();
    members.insert(memberKey);
    const PeerKey strangerKey = freshKey();
    const QByteArray memberPacket(int(3 * MiB), 'm');
    Peer& member = addPeer(memberPacket, memberKey);
    Peer& stranger = addPeer(QByteArray(int(2 * MiB), 's'), strangerKey);
    Peer& waiting = addPeer(QByteArray(int(2 * MiB), 'w'), freshKey());
    for (Peer* peer : {&member, &stranger, &waiting})
        peer->send(int(64 * KiB));
    ASSERT_EQ(budget.waiting(), 1);

    LogCapture log;
    for (int second = 0; second < 120 && !stranger.socket->closed(); ++second) {
        member.send(int(KiB));
        stranger.send(int(KiB));
        waiting.socket->deliver(QByteArray());
        clock.advance(1000);
        drainEvents();
    }
    EXPECT_TRUE(stranger.socket->closed());
    EXPECT_FALSE(member.socket->closed());
    const QString warnings = warningsOf(log);
    EXPECT_TRUE(warnings.contains(QStringLiteral("Closing the connection to"))) << warnings.toStdString();
    EXPECT_TRUE(warnings.contains(strangerKey.toTag())) << warnings.toStdString();
    EXPECT_FALSE(warnings.contains(memberKey.toTag())) << warnings.toStdString();
    EXPECT_TRUE(warnings.contains(QStringLiteral("slower than"))) << warnings.toStdString();
    EXPECT_TRUE(warnings.contains(QString::number(64 * KiB))) << "the rate: " << warnings.toStdString();
    EXPECT_FALSE(log.messages().join('\n').contains('{')) << "a placeholder printed literally";

    // Still slow, and the others wait no more: it takes minutes, and arrives.
    for (int second = 0; second < 600 && member.sent < member.frame.size(); ++second) {
        member.send(int(8 * KiB));
        clock.advance(1000);
    }
    ASSERT_TRUE(pumpUntil([&] { return !member.packets.empty(); }));
    EXPECT_EQ(member.packets, std::vector<QByteArray>{memberPacket});
    EXPECT_FALSE(member.socket->closed());
}

// A connection alone, holding a free share or pool bytes for a frame that
// gets no byte for the stall time, is closed with a warning naming the peer
// and its room goes back, member or not; before, it held them as long as the
// peer kept the stream open. One whose frames are whole keeps them.
TEST_F(TricklingPeers, AFrameWithoutProgressLosesItsRoomWhoeverSendsIt)
{
    struct Case {
        const char* what;
        bool member;
        int packetBytes;
    };
    for (const Case& c : {Case{"a member's pool bytes", true, int(5 * MiB / 2)},
                          Case{"a stranger's pool bytes", false, int(5 * MiB / 2)},
                          Case{"a member's free share", true, int(512 * KiB)}}) {
        peers.clear();
        drainEvents();
        const ReceiveBudget& budget =
            useClassifyingBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 4, {2, 2 * MiB});
        const PeerKey key = freshKey();
        if (c.member)
            members.insert(key);
        Peer& peer = addPeer(QByteArray(c.packetBytes, 'p'), key);
        peer.send(int(64 * KiB));
        ASSERT_GT(peer.connection->heldLimit(), budget.base()) << c.what;
        LogCapture log;
        int closedAfter = 0;
        for (int second = 1; second <= 40 && !peer.socket->closed(); ++second) {
            // Keeps the silence below what ends a connection anyway.
            clock.advance(1000);
            drainEvents();
            closedAfter = second;
        }
        EXPECT_TRUE(peer.socket->closed()) << c.what;
        EXPECT_GE(closedAfter, ReceiveBudget::defaultLease.stallMs / 1000) << c.what;
        const QString warnings = warningsOf(log);
        EXPECT_TRUE(warnings.contains(QStringLiteral("Closing the connection to"))) << c.what;
        EXPECT_TRUE(warnings.contains(key.toTag())) << c.what << ": " << warnings.toStdString();
        EXPECT_TRUE(warnings.contains(QStringLiteral("no byte of its frame"))) << c.what;
        EXPECT_FALSE(warnings.contains('{')) << c.what << ": a placeholder printed literally";
        EXPECT_EQ(budget.granted(), 0) << c.what;
        EXPECT_EQ(budget.freeShares(), 4) << c.what;
        EXPECT_FALSE(budget.onProbation(key)) << c.what << ": a stall alone is no trickle";
    }
}

// A connection holding a free share or pool bytes for a frame that gets a
// byte every 15 s, while another peer's frame waits for the pool: it is
// closed once the floor's window has passed, with a warning naming the peer,
// member or stranger, and what it held goes back; before, a byte in the
// stall time kept it for good.
TEST_F(TricklingPeers, AFrameTrickledAByteEvery15sLosesItsRoomWhileOthersWait)
{
    struct Case {
        const char* what;
        bool member;
        int packetBytes;
    };
    for (const Case& c : {Case{"a member's free share", true, int(512 * KiB)},
                          Case{"a member's pool bytes", true, int(5 * MiB / 2)},
                          Case{"a stranger's free share", false, int(512 * KiB)}}) {
        peers.clear();
        drainEvents();
        const ReceiveBudget& budget =
            useClassifyingBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 4, {2, 2 * MiB});
        const PeerKey key = freshKey();
        if (c.member)
            members.insert(key);
        Peer& trickler = addPeer(QByteArray(c.packetBytes, 't'), key);
        trickler.send(int(64 * KiB));
        ASSERT_GT(trickler.connection->heldLimit(), budget.base()) << c.what;
        // A member's frame larger than the pool beside a share: it waits.
        const PeerKey waitingKey = freshKey();
        members.insert(waitingKey);
        Peer& waiting = addPeer(QByteArray(int(6 * MiB), 'w'), waitingKey);
        waiting.send(int(64 * KiB));
        ASSERT_EQ(budget.waiting(), 1) << c.what;

        LogCapture log;
        int closedAfter = 0;
        for (int second = 1; second <= 120 && !trickler.socket->closed(); ++second) {
            if (second % 15 == 0)
                trickler.send(1);
            waiting.socket->deliver(QByteArray());
            clock.advance(1000);
            drainEvents();
            closedAfter = second;
        }
        EXPECT_TRUE(trickler.socket->closed()) << c.what;
        EXPECT_GE(closedAfter, ReceiveBudget::defaultLease.floorWindowMs / 1000) << c.what;
        EXPECT_LE(closedAfter, ReceiveBudget::defaultLease.floorWindowMs / 1000 + 3) << c.what;
        EXPECT_FALSE(waiting.socket->closed()) << c.what;
        const QString warnings = warningsOf(log);
        EXPECT_TRUE(warnings.contains(QStringLiteral("Closing the connection to"))) << c.what;
        EXPECT_TRUE(warnings.contains(key.toTag())) << c.what << ": " << warnings.toStdString();
        EXPECT_TRUE(warnings.contains(QStringLiteral("came slower than 1024 bytes a second for 30 s while")))
            << c.what << ": " << warnings.toStdString();
        EXPECT_FALSE(warnings.contains('{')) << c.what << ": a placeholder printed literally";
        EXPECT_EQ(budget.freeShares(), 3) << c.what << ": only the waiting frame's";
        EXPECT_EQ(budget.granted(), 0) << c.what;
        // Dialling again under the same key, it is a stranger for a while.
        EXPECT_EQ(budget.onProbation(key), c.member) << c.what;
        EXPECT_FALSE(budget.isMember(key)) << c.what;
    }
}

// A member's frame arriving at 20 KiB/s keeps its pool bytes while another
// frame waits for minutes, and a frame trickled a byte every 15 s by a peer
// alone keeps its own: neither is cut, and the first arrives.
TEST_F(TricklingPeers, AFrameAt20KiBPerSecondWhileOthersWaitOrATrickleAloneKeepsItsRoom)
{
    struct Case {
        const char* what;
        int bytesPerStep;
        int stepMs;
        bool othersWait;
        int seconds;
    };
    for (const Case& c : {Case{"20 KiB/s while another waits", int(20 * KiB), 1000, true, 300},
                          Case{"a byte every 15 s alone", 1, 15000, false, 300}}) {
        peers.clear();
        drainEvents();
        const ReceiveBudget& budget =
            useClassifyingBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 4, {2, 2 * MiB});
        const PeerKey key = freshKey();
        members.insert(key);
        const QByteArray packet(int(5 * MiB / 2), 'm');
        Peer& member = addPeer(packet, key);
        member.send(int(64 * KiB));
        ASSERT_GT(budget.granted(), 0) << c.what;
        Peer* waiting = nullptr;
        if (c.othersWait) {
            waiting = &addPeer(QByteArray(int(6 * MiB), 'w'), freshKey());
            waiting->send(int(64 * KiB));
            ASSERT_EQ(budget.waiting(), 1) << c.what;
        }
        LogCapture log;
        for (int ms = 1000; ms <= c.seconds * 1000 && member.sent < member.frame.size(); ms += 1000) {
            if (ms % c.stepMs == 0)
                member.send(c.bytesPerStep);
            if (waiting)
                waiting->socket->deliver(QByteArray());
            clock.advance(1000);
            drainEvents();
        }
        EXPECT_FALSE(member.socket->closed()) << c.what;
        EXPECT_EQ(log.count(Severity::Warning), 0) << c.what << ": " << warningsOf(log).toStdString();
        if (c.othersWait) {
            ASSERT_TRUE(pumpUntil([&] { return !member.packets.empty(); })) << c.what;
            EXPECT_EQ(member.packets, std::vector<QByteArray>{packet}) << c.what;
        }
    }
}

// A member's frame arrives at 2 KiB/s, holding a free share or pool bytes,
// while a stranger's frame waits for the pool; its link goes quiet for a
// while. Its room is kept (or, quiet in two windows in a row with less than
// the base received, given back without a close), it is not put on
// probation, nothing is closed and the frame arrives; where before the floor
// closed its connection at the end of the window and it counted as a
// stranger for ten minutes.
TEST_F(TricklingPeers, AMembersFrameOverALinkThatGoesQuietKeepsItsRoomOrGivesItBackAndIsNotPutOnProbation)
{
    struct Case {
        const char* what;
        int packetBytes;
        // Seconds without a byte: from `quietFrom` on for `quietFor`
        // seconds, `outages` times, every `quietEvery` seconds.
        int quietFrom;
        int quietFor;
        int quietEvery;
        int outages;
        // The frame's room given back once without a close.
        bool givesBack;
    };
    const std::vector<Case> cases = {
        {"a free share, a 20 s outage at 10 s", int(256 * KiB), 10, 20, 0, 1, false},
        {"a free share, a 20 s outage at 40 s", int(256 * KiB), 40, 20, 0, 1, false},
        {"a free share, a 28 s outage at 20 s", int(256 * KiB), 20, 28, 0, 1, false},
        {"pool bytes, 20 s outages at 10 s and 90 s", int(5 * MiB / 4), 10, 20, 80, 2, false},
        {"a free share, quiet 20 s of the first two 30 s", int(160 * KiB), 1, 20, 30, 2, true},
    };
    for (const Case& c : cases) {
        peers.clear();
        drainEvents();
        members.clear();
        const ReceiveBudget& budget =
            useClassifyingBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 4, {1, 2 * MiB});
        const PeerKey key = freshKey();
        members.insert(key);
        const QByteArray packet(c.packetBytes, 'm');
        Peer& member = addPeer(packet, key);
        member.send(int(2 * KiB));
        ASSERT_GT(member.connection->heldLimit(), budget.base()) << c.what;
        // A stranger's frame larger than the pool: it waits throughout.
        Peer& stranger = addPeer(QByteArray(int(6 * MiB), 's'), freshKey());
        stranger.send(int(64 * KiB));
        ASSERT_EQ(budget.waiting(), 1) << c.what;

        const auto quiet = [&c](int second) {
            for (int outage = 0; outage < c.outages; ++outage) {
                const int from = c.quietFrom + outage * c.quietEvery;
                if (second >= from && second < from + c.quietFor)
                    return true;
            }
            return false;
        };
        LogCapture log;
        for (int second = 1; second <= 1200 && member.sent < member.frame.size(); ++second) {
            if (!quiet(second))
                member.sendWithinLimit(member.sent + int(2 * KiB));
            stranger.socket->deliver(QByteArray());
            clock.advance(1000);
            drainEvents();
        }
        EXPECT_EQ(member.sent, member.frame.size()) << c.what;
        ASSERT_TRUE(pumpUntil([&] { return !member.packets.empty(); })) << c.what;
        EXPECT_EQ(member.packets, std::vector<QByteArray>{packet}) << c.what;
        EXPECT_FALSE(member.socket->closed()) << c.what;
        EXPECT_EQ(log.count(Severity::Warning), 0) << c.what << ": " << warningsOf(log).toStdString();
        EXPECT_FALSE(budget.onProbation(key)) << c.what;
        EXPECT_TRUE(budget.isMember(key)) << c.what;
        EXPECT_EQ(log.contains(Severity::Notice, QStringLiteral("gives back its room of the receive budget")),
                  c.givesBack)
            << c.what;
        EXPECT_TRUE(log.contains(Severity::Notice, QStringLiteral("keeps its room of the receive budget: its frame")))
            << c.what << ": the floor's window did fall short";
        EXPECT_EQ(budget.waiting(), 1) << c.what << ": the stranger's frame still waits";
    }
}

// A stranger's frame waits behind the strangers' part, held by other
// strangers; its peer is named a member meanwhile (say, the inviter of a
// project being joined). Told that the members changed, the budget moves it
// among the members and its frame arrives at once, where before it waited as
// a stranger until its grant. A waiting stranger the test does not name
// stays where it was.
TEST_F(TricklingPeers, AWaitingStrangerNamedAMemberMovesAmongTheMembersWhenTheBudgetIsTold)
{
    ReceiveBudget& budget = useClassifyingBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 4, {1, 1 * MiB});
    Peer& holder = addPeer(QByteArray(int(3 * MiB / 2), 'h'), freshKey());
    holder.send(int(64 * KiB));
    const PeerKey namedKey = freshKey();
    const QByteArray packet(int(2 * MiB), 'n');
    Peer& named = addPeer(packet, namedKey);
    named.sendWithinLimit(named.frame.size());
    Peer& other = addPeer(QByteArray(int(2 * MiB), 'o'), freshKey());
    other.sendWithinLimit(other.frame.size());
    drainEvents();
    ASSERT_EQ(budget.waiting(), 2);
    ASSERT_LT(named.sent, named.frame.size());

    budget.reclassifyWaiting();
    drainEvents();
    EXPECT_EQ(budget.waiting(), 2) << "nobody was named";
    members.insert(namedKey);
    budget.reclassifyWaiting();
    ASSERT_TRUE(pumpUntil([&] {
        named.sendWithinLimit(named.frame.size());
        return !named.packets.empty();
    }));
    EXPECT_EQ(named.packets, std::vector<QByteArray>{packet});
    EXPECT_EQ(budget.waiting(), 1);
    EXPECT_TRUE(other.packets.empty());
    for (Peer* peer : {&holder, &named, &other})
        EXPECT_FALSE(peer->socket->closed());
}

// Peers announce frames, send a header and then a byte every 15 s, and so
// take every free share and the pool; another peer's frame waits. Within the
// yield time and a check each announced frame gives its room back, without a
// close and keeping the bytes it had, and the waiting frame arrives, where
// before it waited for the floor's window of 30 s. A frame that gave its room
// back reads on within the base, asks again once it has filled it, and
// arrives. Members and strangers alike.
TEST_F(TricklingPeers, AnnouncedFramesThatDoNotComeGiveTheirRoomBackWithinSecondsAndArriveOnceSent)
{
    struct Case {
        const char* what;
        bool members;
    };
    for (const Case& c : {Case{"members", true}, Case{"strangers", false}}) {
        peers.clear();
        drainEvents();
        members.clear();
        const ReceiveBudget& budget =
            useClassifyingBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 4, {4, 4 * MiB});
        std::vector<Peer*> tricklers;
        for (int i = 0; i < 6; ++i) {
            const PeerKey key = freshKey();
            if (c.members)
                members.insert(key);
            // Four in the free shares, one in the pool, one waiting.
            const int bytes = i < 4 ? int(768 * KiB) : int(3 * MiB);
            Peer& trickler = addPeer(QByteArray(bytes, char('a' + i)), key);
            trickler.send(64);
            tricklers.push_back(&trickler);
        }
        drainEvents();
        ASSERT_EQ(budget.freeShares(), 0) << c.what;
        ASSERT_EQ(budget.waiting(), 1) << c.what;
        const PeerKey waitingKey = freshKey();
        if (c.members)
            members.insert(waitingKey);
        const QByteArray packet(int(2 * MiB), 'w');
        Peer& waiting = addPeer(packet, waitingKey);
        waiting.sendWithinLimit(waiting.frame.size());
        ASSERT_EQ(budget.waiting(), 2) << c.what;

        LogCapture log;
        int arrivedAfter = 0;
        for (int second = 1; second <= 60 && waiting.packets.empty(); ++second) {
            for (Peer* trickler : tricklers) {
                if (second % 15 == 0 && !trickler->socket->closed())
                    trickler->send(1);
            }
            waiting.sendWithinLimit(waiting.frame.size());
            waiting.socket->deliver(QByteArray());
            clock.advance(1000);
            drainEvents();
            arrivedAfter = second;
        }
        ASSERT_EQ(waiting.packets, std::vector<QByteArray>{packet}) << c.what;
        EXPECT_LE(arrivedAfter, ReceiveBudget::defaultLease.yieldMs / 1000 + 3) << c.what;
        EXPECT_EQ(log.count(Severity::Warning), 0) << c.what << ": " << warningsOf(log).toStdString();
        EXPECT_TRUE(log.contains(Severity::Notice, QStringLiteral("gives back its room of the receive budget: its "
                                                                  "frame of")))
            << c.what;
        for (Peer* trickler : tricklers) {
            EXPECT_FALSE(trickler->socket->closed()) << c.what;
            EXPECT_TRUE(trickler->packets.empty()) << c.what;
            EXPECT_LT(trickler->connection->heldBytes(), ReceiveBudget::defaultBase) << c.what;
        }
        // Having given its room back, a frame asks for none while nobody
        // waits any more, and still reads within the base.
        Peer& first = *tricklers.front();
        EXPECT_EQ(first.connection->heldLimit(), ReceiveBudget::defaultBase) << c.what;
        EXPECT_GT(first.connection->receiveLimit(), 0) << c.what;
        // Sent whole at last, each frame asks again and arrives.
        for (int round = 0; round < 200; ++round) {
            bool all = true;
            for (Peer* trickler : tricklers) {
                trickler->sendWithinLimit(trickler->frame.size());
                all = all && trickler->sent == trickler->frame.size();
            }
            drainEvents();
            if (all)
                break;
        }
        for (Peer* trickler : tricklers) {
            ASSERT_TRUE(pumpUntil([&] { return !trickler->packets.empty(); })) << c.what;
            EXPECT_EQ(trickler->packets.size(), 1u) << c.what;
            EXPECT_FALSE(trickler->socket->closed()) << c.what;
        }
        EXPECT_EQ(budget.waiting(), 0) << c.what;
    }
}

// One peer's connections send frames of 512 KiB while another peer's frame
// waits for the pool: the first takes a free share, the second does not take
// the last one and waits, and a third peer's frame takes it and arrives at
// once, where before the one peer's connections held every free share and
// the third peer's frame waited behind the waiting one.
TEST_F(TricklingPeers, OnePeersConnectionsDoNotTakeEveryFreeShareWhileAnotherPeerWaits)
{
    const ReceiveBudget& budget = useBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 3);
    Peer& waiting = addPeer(QByteArray(int(6 * MiB), 'w'), freshKey());
    waiting.send(int(64 * KiB));
    ASSERT_EQ(budget.waiting(), 1);
    ASSERT_EQ(budget.freeShares(), 2);
    const PeerKey one = freshKey();
    Peer& first = addPeer(QByteArray(int(512 * KiB), 'a'), one);
    Peer& second = addPeer(QByteArray(int(512 * KiB), 'b'), one);
    first.sendWithinLimit(first.frame.size() - int(KiB));
    second.sendWithinLimit(second.frame.size() - int(KiB));
    EXPECT_EQ(budget.freeShares(), 1) << "the last one stays free";
    EXPECT_EQ(budget.waiting(), 2);
    const QByteArray packet(int(512 * KiB), 'c');
    Peer& third = addPeer(packet, freshKey());
    third.sendWithinLimit(third.frame.size());
    EXPECT_EQ(third.sent, third.frame.size()) << "the third peer's frame was held back";
    ASSERT_TRUE(pumpUntil([&] { return !third.packets.empty(); }));
    EXPECT_EQ(third.packets, std::vector<QByteArray>{packet});
}

// A connection keeps its free share while its frames keep coming, without
// asking the budget for each, and gives it back once a whole interval between
// checks passed with nothing beyond its base: then another connection takes
// it, and the first one's next large frame asks the pool.
TEST_F(TricklingPeers, AFreeShareIsKeptWhileFramesComeAndGoesBackWhenIdle)
{
    const ReceiveBudget& budget = useBudget(4 * MiB, 1 * MiB, ReceiveBudget::defaultLease, 1);
    const Sponge theirs(QByteArray(Sponge::seedBytes, '\x0b'), false);
    const std::unique_ptr<Stream::Encoder> encoder = Stream::Connection::encoderFor(theirs, cipher);
    Peer& first = addPeer(QByteArray());
    const QByteArray packet(int(512 * KiB), 'f');
    for (std::size_t i = 1; i <= 5; ++i) {
        first.socket->deliver(encoder->encode(packet));
        ASSERT_TRUE(pumpUntil([&] { return first.packets.size() == i; })) << i;
        EXPECT_EQ(budget.freeShares(), 0) << i;
        EXPECT_EQ(first.connection->heldLimit(), budget.share()) << i;
        clock.advance(Stream::Connection::leaseCheckInterval * 7 / 10);
    }
    clock.advance(Stream::Connection::leaseCheckInterval * 2);
    EXPECT_EQ(budget.freeShares(), 1);
    EXPECT_EQ(first.connection->heldLimit(), budget.base());

    Peer& second = addPeer(packet);
    second.sendWithinLimit(second.frame.size());
    ASSERT_TRUE(pumpUntil([&] { return second.packets.size() == 1; }));
    EXPECT_EQ(budget.freeShares(), 0);
    first.socket->deliver(encoder->encode(packet).left(int(64 * KiB)));
    EXPECT_EQ(first.connection->heldLimit(), budget.base() + budget.granted());
    EXPECT_GT(budget.granted(), 0) << "beyond the free shares, the pool";
}

// Frames queued for decryption and dispatch that fill the share do not stop
// the reading while the pool has room: the next frame's length and a block
// after it may come at once, asked of the pool like a frame, where before the
// socket paused until a queued frame was dispatched. Once the frames are
// handed on, the read-ahead is within the share again and goes back.
TEST_F(TricklingPeers, QueuedFramesFillingTheShareLeaveRoomToReadAhead)
{
    const ReceiveBudget& budget = useBudget(8 * MiB, 1 * MiB);
    Peer& peer = addPeer(QByteArray());
    const Sponge theirs(QByteArray(Sponge::seedBytes, '\x0b'), false);
    const std::unique_ptr<Stream::Encoder> encoder = Stream::Connection::encoderFor(theirs, cipher);
    const std::vector<QByteArray> packets = {QByteArray(int(600 * KiB), 'a'), QByteArray(int(600 * KiB), 'b')};
    QByteArray bytes;
    for (const QByteArray& packet : packets)
        bytes += encoder->encode(packet);
    peer.socket->deliver(bytes);
    ASSERT_EQ(peer.connection->framesInFlight(), 2);
    EXPECT_EQ(peer.connection->receiveLimit(), Stream::Connection::readAhead)
        << "the socket pauses with both frames queued";
    EXPECT_EQ(budget.granted(), peer.connection->heldLimit() - budget.share());
    EXPECT_EQ(budget.waiting(), 0);

    ASSERT_TRUE(pumpUntil([&] { return peer.packets.size() == packets.size(); }));
    EXPECT_EQ(peer.packets, packets);
    EXPECT_EQ(budget.granted(), 0);
    EXPECT_GT(peer.connection->receiveLimit(), 0);
}

// Streams over loopback TCP from senders to one receiving side, which counts
// what its connections have read and not yet dispatched, all together.
class StreamsToOneReceiver : public ::testing::Test {
protected:
    static constexpr qint64 frameOverhead = 20;

    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }

    void TearDown() override
    {
        links.clear();
        drainEvents();
        overriding.reset();
    }

    // Connections made from now on use a budget of their own.
    ReceiveBudget& useBudget(qint64 pool, qint64 share)
    {
        ownBudget = std::make_unique<ReceiveBudget>(pool, share);
        overriding = std::make_unique<ReceiveBudget::Override>(*ownBudget);
        return *ownBudget;
    }

    struct Link {
        std::unique_ptr<Stream::Initiator> initiator;
        std::unique_ptr<Stream::Receiver> receiver;
        std::unique_ptr<CountingDispatcher> senderDispatcher;
        std::unique_ptr<CountingDispatcher> receiverDispatcher;
        ConnectionPtr sender;
        ConnectionPtr receiving;
        std::vector<QByteArray> packets;
    };

    // A handshaken link whose receiving end counts into held.
    bool addLink()
    {
        auto link = std::make_unique<Link>();
        const std::size_t accepted = server.descriptors.size();
        link->initiator = std::make_unique<Stream::Initiator>(
            SocketPtr(new TCP::Socket(QHostAddress::LocalHost, server.serverPort())), senderKey,
            PeerKey(receiverKey.publicKey()), false, nullptr);
        if (!pumpUntil([&] { return server.descriptors.size() > accepted; }))
            return false;
        link->receiver = std::make_unique<Stream::Receiver>(SocketPtr(new TCP::Socket(server.descriptors.back())),
                                                            receiverKey, nullptr);
        if (!pumpUntil([&] {
                return link->initiator->status() == Packet::Connecting::Succeeded
                       && link->receiver->status() == Packet::Connecting::Succeeded;
            }))
            return false;
        Link* raw = link.get();
        link->senderDispatcher = std::make_unique<CountingDispatcher>([](const QByteArray&) {});
        link->receiverDispatcher = std::make_unique<CountingDispatcher>([this, raw](const QByteArray& packet) {
            held -= packet.size() + frameOverhead;
            raw->packets.push_back(packet);
        });
        link->sender = link->initiator->makeConnection(*link->senderDispatcher, nullptr);
        link->receiving = link->receiver->makeConnection(*link->receiverDispatcher, nullptr);
        QObject::connect(link->receiving.get(), &Packet::Connection::receivedBytes, [this](quint64 bytes) {
            held += qint64(bytes);
            peakHeld = std::max(peakHeld, held);
        });
        link->sender->poll();
        link->receiving->poll();
        links.push_back(std::move(link));
        return true;
    }

    // Every link's sender sends these packets, all links at once.
    void sendOnEveryLink(const std::vector<QByteArray>& packets)
    {
        for (const auto& link : links)
            for (const QByteArray& packet : packets)
                link->sender->send(packet);
    }

    bool everyLinkReceived(std::size_t count, int timeoutMs)
    {
        return pumpUntil(
            [&] {
                return std::all_of(links.begin(), links.end(),
                                   [&](const auto& link) { return link->packets.size() >= count; });
            },
            timeoutMs);
    }

    // Outlive the links.
    std::unique_ptr<ReceiveBudget> ownBudget;
    std::unique_ptr<ReceiveBudget::Override> overriding;
    DescriptorServer server;
    PrivateKey senderKey = PrivateKey::random();
    PrivateKey receiverKey = PrivateKey::random();
    std::vector<std::unique_ptr<Link>> links;
    // Keepalives are read and never dispatched: a few bytes at most.
    qint64 held = 0;
    qint64 peakHeld = 0;
};

// Many peers each sending a frame far beyond the share at the same time: the
// receiving side holds no more than the budget lets it, where before it read
// every frame whole at once.
TEST_F(StreamsToOneReceiver, ManyLargeFramesAtOnceAreHeldWithinTheProcesssBudget)
{
    constexpr int links_ = 16;
    constexpr int packetBytes = 5 * 1024 * 1024;
    for (int i = 0; i < links_; ++i)
        ASSERT_TRUE(addLink()) << i;
    QByteArray packet(packetBytes, 'p');
    sendOnEveryLink({packet});
    packet.clear();
    ASSERT_TRUE(everyLinkReceived(1, 120000));
    const ReceiveBudget& budget = ReceiveBudget::global();
    EXPECT_LE(peakHeld, budget.pool() + links_ * budget.share())
        << "all frames whole at once would be " << links_ * (packetBytes + frameOverhead);
    for (const auto& link : links)
        EXPECT_EQ(link->packets.front().size(), packetBytes);
}

// A small budget, and every connection holding part of a frame that needs the
// pool: each gets its turn, every frame arrives whole and in order, and what
// is held stays within the pool and the shares.
TEST_F(StreamsToOneReceiver, EveryConnectionWithAPartialFrameGetsItsTurnWithinASmallBudget)
{
    constexpr int links_ = 8;
    constexpr qint64 share = 256 * KiB;
    const ReceiveBudget& budget = useBudget(3 * MiB, share);
    for (int i = 0; i < links_; ++i)
        ASSERT_TRUE(addLink()) << i;
    std::vector<QByteArray> packets;
    for (int i = 0; i < 3; ++i)
        packets.push_back(QByteArray(int(2 * MiB) + i, char('a' + i)));
    // Small ones between the large ones: a share's worth goes through too.
    packets.push_back(QByteArray(int(64 * KiB), 's'));
    packets.push_back(QByteArray(int(2 * MiB), 'z'));
    sendOnEveryLink(packets);
    ASSERT_TRUE(everyLinkReceived(packets.size(), 120000));
    EXPECT_LE(peakHeld, budget.pool() + links_ * share);
    EXPECT_LE(budget.peakGranted(), budget.pool());
    EXPECT_GT(budget.peakGranted(), 0) << "the frames needed the pool";
    for (const auto& link : links)
        EXPECT_EQ(link->packets, packets);
    drainEvents();
    EXPECT_EQ(budget.granted(), 0) << "everything handed on, nothing held";
    EXPECT_EQ(budget.waiting(), 0);
}

// A peer that sends at once after the handshake, while its stream waits for
// the hub to make the connection: what the stream takes meanwhile stays
// within a connection's base, and the connection then receives it all.
TEST_F(StreamsToOneReceiver, BytesAfterTheHandshakeWaitWithinTheBaseUntilTheConnectionIsMade)
{
    constexpr qint64 share = 256 * KiB;
    useBudget(4 * MiB, share);
    const std::size_t accepted = server.descriptors.size();
    Stream::Initiator initiator(SocketPtr(new TCP::Socket(QHostAddress::LocalHost, server.serverPort())), senderKey,
                                PeerKey(receiverKey.publicKey()), false, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return server.descriptors.size() > accepted; }));
    Stream::Receiver receiver(SocketPtr(new TCP::Socket(server.descriptors.back())), receiverKey, nullptr);
    qint64 taken = 0;
    QObject::connect(receiver.socket(), &Stream::Socket::receivedBytes, [&](quint64 bytes) { taken += qint64(bytes); });
    ASSERT_TRUE(pumpUntil([&] {
        return initiator.status() == Packet::Connecting::Succeeded
               && receiver.status() == Packet::Connecting::Succeeded;
    }));
    CountingDispatcher senderDispatcher([](const QByteArray&) {});
    ConnectionPtr sender = initiator.makeConnection(senderDispatcher, nullptr);
    sender->poll();
    const std::vector<QByteArray> packets = {QByteArray(int(3 * MiB), 'w'), QByteArray(100, 'x')};
    for (const QByteArray& packet : packets)
        sender->send(packet);
    // Long enough for loopback to carry every byte, had the stream read them.
    pumpUntil([] { return false; }, 1500);
    EXPECT_LE(taken, ReceiveBudget::defaultBase + Stream::Connecting::maximumHandshakeBytes)
        << "a connection's base, not its share";

    std::vector<QByteArray> received;
    CountingDispatcher receiverDispatcher([&](const QByteArray& packet) { received.push_back(packet); });
    ConnectionPtr receiving = receiver.makeConnection(receiverDispatcher, nullptr);
    receiving->poll();
    ASSERT_TRUE(pumpUntil([&] { return received.size() >= packets.size(); }, 60000));
    EXPECT_EQ(received, packets);
    receiving.reset();
    sender.reset();
    drainEvents();
}

} // namespace

} // namespace StreamReceiveBudgetTestLocal
