// The system network monitor's view of the machine's addresses: over an
// injected address source (what a change reports, that nothing is reported
// without one, how a burst of events is settled), and over the kernel's own
// reports in a network namespace of a child process.
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/EventLoop.h"

#include "Wemba/Networking/AddressLosses.h"
#include "Wemba/Networking/SystemNetworkMonitor.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace SystemNetworkMonitorTestLocal {

namespace {

QList<QHostAddress> list(const QStringList& texts)
{
    QList<QHostAddress> all;
    for (const QString& text : texts)
        all.append(QHostAddress(text));
    return all;
}

Set<QHostAddress> set(const QStringList& texts)
{
    Set<QHostAddress> all;
    for (const QString& text : texts)
        all.insert(QHostAddress(text));
    return all;
}

// A monitor on addresses the test sets, with what it reported and how often
// it read them.
struct Watched {
    explicit Watched(int pollMs)
        : monitor(
              [this] {
                  ++reads;
                  return addresses;
              },
              pollMs)
    {
        QObject::connect(&monitor, &NetworkMonitor::addressesChanged,
                         [this](const Set<QHostAddress>& gone) { reports.push_back(gone); });
        QObject::connect(&AddressLosses::instance(), &AddressLosses::lost, &monitor,
                         [this](const Set<QHostAddress>& gone) { losses.push_back(gone); });
    }

    // No loopback address: the losses go to the whole test process, whose
    // other sockets run on loopback.
    QList<QHostAddress> addresses = list({"192.0.2.1", "fe80::1%eth0", "203.0.113.5"});
    int reads = 0;
    std::vector<Set<QHostAddress>> reports;
    std::vector<Set<QHostAddress>> losses;
    SystemNetworkMonitor monitor;
};

} // namespace

TEST(SystemNetworkMonitor, ReportsEachChangeOfTheAddressesOnceWithTheLostOnesInPlainForm)
{
    Watched watched(20);
    EXPECT_EQ(watched.monitor.addresses(), set({"192.0.2.1", "fe80::1", "203.0.113.5"}));

    // Polls that find the same addresses (in another order and form) report
    // nothing.
    watched.addresses = list({"203.0.113.5", "::ffff:192.0.2.1", "fe80::1%eth1"});
    ASSERT_TRUE(pumpUntil([&] { return watched.reads >= 5; }));
    EXPECT_TRUE(watched.reports.empty());

    struct Step {
        QStringList addresses;
        QStringList gone;
    };
    const std::vector<Step> steps = {
        // An address added: a change with nothing lost.
        {{"192.0.2.1", "fe80::1", "203.0.113.5", "198.51.100.7"}, {}},
        // The laptop moved: one address replaced by another.
        {{"192.0.2.9", "fe80::1", "203.0.113.5", "198.51.100.7"}, {"192.0.2.1"}},
        // All but one gone.
        {{"203.0.113.5"}, {"192.0.2.9", "fe80::1", "198.51.100.7"}},
    };
    for (const Step& step : steps) {
        const size_t before = watched.reports.size();
        watched.addresses = list(step.addresses);
        ASSERT_TRUE(pumpUntil([&] { return watched.reports.size() > before; })) << step.addresses.join(' ').toStdString();
        const int reads = watched.reads;
        ASSERT_TRUE(pumpUntil([&] { return watched.reads >= reads + 3; }));
        ASSERT_EQ(watched.reports.size(), before + 1) << "one report per change";
        EXPECT_EQ(watched.reports.back(), set(step.gone)) << step.addresses.join(' ').toStdString();
        EXPECT_EQ(watched.monitor.addresses(), set(step.addresses));
    }
    // Every loss, and only losses, went to the whole process as well.
    drainEvents();
    ASSERT_EQ(watched.losses.size(), 2u);
    EXPECT_EQ(watched.losses[0], set({"192.0.2.1"}));
    EXPECT_EQ(watched.losses[1], set({"192.0.2.9", "fe80::1", "198.51.100.7"}));
}

TEST(SystemNetworkMonitor, ABurstOfEventsIsReadOnceItHasSettled)
{
    // No poll within the test: only the events make it read.
    Watched watched(3600 * 1000);
    const int readsAtStart = watched.reads;
    watched.addresses = list({"192.0.2.2"});
    for (int event = 0; event < 5; ++event) {
        watched.monitor.addressEvent();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(SystemNetworkMonitor::settleMs / 10);
    }
    EXPECT_EQ(watched.reads, readsAtStart) << "nothing read while events keep coming";
    ASSERT_TRUE(pumpUntil([&] { return !watched.reports.empty(); }));
    EXPECT_EQ(watched.reads, readsAtStart + 1);
    EXPECT_EQ(watched.reports.front(), set({"192.0.2.1", "fe80::1", "203.0.113.5"}));

    // An event without a change reads again and reports nothing.
    watched.monitor.addressEvent();
    ASSERT_TRUE(pumpUntil([&] { return watched.reads == readsAtStart + 2; }));
    drainEvents();
    EXPECT_EQ(watched.reports.size(), 1u);
}

// In a network namespace of its own, with the real monitor: an address added
// to the loopback interface with ip(8), then removed. Prints what was
// reported, one line per report: "+" and, after a removal, the lost
// addresses.
TEST_CHILD(monitorInFreshNamespace)
{
    TestSupport::ChildApplication application("monitorInFreshNamespace");
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("unshare failed: %s\n", std::strerror(errno));
        return 2;
    }
    const auto ip = [](const QStringList& arguments) { return QProcess::execute("ip", arguments) == 0; };
    if (!ip({"link", "set", "lo", "up"}))
        return 3;
    SystemNetworkMonitor monitor;
    if (!monitor.watchesKernel())
        return 4;
    QStringList reports;
    QObject::connect(&monitor, &NetworkMonitor::addressesChanged, [&](const Set<QHostAddress>& gone) {
        QStringList lost;
        for (const QHostAddress& address : gone)
            lost << address.toString();
        reports << "+" + lost.join(',');
    });
    if (!ip({"addr", "add", "192.0.2.9/32", "dev", "lo"}))
        return 5;
    if (!pumpUntil([&] { return reports.size() == 1; }, 20000))
        return 6;
    if (!monitor.addresses().contains(QHostAddress("192.0.2.9")))
        return 7;
    if (!ip({"addr", "del", "192.0.2.9/32", "dev", "lo"}))
        return 8;
    if (!pumpUntil([&] { return reports.size() == 2; }, 20000))
        return 9;
    std::printf("%s\n", qPrintable(reports.join(' ')));
    return 0;
}

TEST(SystemNetworkMonitor, TheKernelsReportsOfAnAddressAddedAndRemovedAreFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    if (QStandardPaths::findExecutable("ip").isEmpty())
        GTEST_SKIP() << "needs ip(8) to change the namespace's addresses";
    const TestSupport::ChildResult result = TestSupport::runChild("monitorInFreshNamespace", {}, 60000);
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    if (result.exitCode == 2)
        GTEST_SKIP() << "network namespaces unavailable: " << result.out.toStdString();
    ASSERT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_EQ(QString::fromLatin1(result.out.trimmed()), QStringLiteral("+ +192.0.2.9"));
}

} // namespace SystemNetworkMonitorTestLocal
