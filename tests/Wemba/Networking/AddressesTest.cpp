/*
 * Checks how addresses are sorted into public, private, link-local and loopback ones, and which of
 * a device's addresses are offered to others. The tables feed fixed addresses to the
 * classification and to the selection. The version of the selection that reads the real interfaces
 * runs in a child process, inside a new network namespace where the result is known. The child
 * reports through its exit code and a line of output, which the parent turns into a skip, a
 * failure or a comparison.
 */
#include "Wemba/Networking/Addresses.h"

#include "Support/ChildProcess.h"

#include "Wemba/Networking/SubnetChecker.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cstdio>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace AddressesTestLocal {

namespace {

// Duplicates collapse here, while list() keeps them along with their order, so a test can feed a
// repeated address and expect it once.
Set<QHostAddress> addresses(const QStringList& texts)
{
    Set<QHostAddress> set;
    for (const QString& text : texts)
        set.insert(QHostAddress(text));
    return set;
}

QList<QHostAddress> list(const QStringList& texts)
{
    QList<QHostAddress> all;
    for (const QString& text : texts)
        all.append(QHostAddress(text));
    return all;
}

} // namespace

TEST(Addresses, PublicMeansOutsidePrivateLinkLocalAndLoopbackSubnets)
{
    enum Class { Public, Private, LinkLocal, Loopback };
    struct Case {
        const char* address;
        Class kind;
    };
    for (const Case& c : {Case{"172.31.255.255", Private}, Case{"172.32.0.1", Public}, Case{"172.15.255.255", Public},
                          Case{"10.0.0.1", Private}, Case{"192.168.200.1", Private}, Case{"192.169.0.1", Public},
                          Case{"11.0.0.1", Public}, Case{"fd00::1", Private}, Case{"fc00::1", Private},
                          Case{"fe80::1", LinkLocal}, Case{"169.254.3.4", LinkLocal}, Case{"127.200.1.1", Loopback},
                          Case{"::1", Loopback}, Case{"100.64.0.1", Public}, Case{"203.0.113.7", Public},
                          Case{"0.0.0.0", Public}, Case{"::", Public}, Case{"2001:db8::1", Public}}) {
        const QHostAddress address{QString::fromLatin1(c.address)};
        // A typing error in the table would give a null address; stopping here keeps it from being
        // classified.
        ASSERT_FALSE(address.isNull()) << c.address;
        EXPECT_EQ(Addresses::isPublic(address), c.kind == Public) << c.address;
        EXPECT_EQ(Addresses::privateSubnets()(address), c.kind == Private) << c.address;
        EXPECT_EQ(Addresses::linkLocalSubnets()(address), c.kind == LinkLocal) << c.address;
        EXPECT_EQ(Addresses::loopbackSubnets()(address), c.kind == Loopback) << c.address;
    }
    EXPECT_EQ(Addresses::nonPublicSubnets().size(), 8);
    // A checker without subnets matches nothing, and a subnet given twice is held once.
    EXPECT_FALSE(SubnetChecker({})(QHostAddress("10.0.0.1")));
    EXPECT_EQ(SubnetChecker({"10.0.0.0/8", "10.0.0.0/8"}).size(), 1);
}

TEST(Addresses, LocalOffersOneClassOnly)
{
    struct Case {
        QStringList interfaces;
        QStringList offered;
    };
    for (const Case& c : {Case{{"192.168.1.10", "fe80::1", "127.0.0.1", "::1"}, {"192.168.1.10"}},
                          Case{{"127.0.0.1", "::1", "fe80::1"}, {"fe80::1"}},
                          Case{{"203.0.113.7", "10.0.0.5", "10.0.0.5"}, {"203.0.113.7"}},
                          Case{{"10.0.0.5", "fd00::2", "169.254.1.1"}, {"10.0.0.5", "fd00::2"}},
                          Case{{"127.0.0.1", "::1"}, {"127.0.0.1", "::1"}}, Case{{}, {}}})
        EXPECT_EQ(Addresses::local(list(c.interfaces)), addresses(c.offered)) << c.interfaces.join(' ').toStdString();
}

// In a network namespace of its own with only the loopback interface up,
// prints the addresses the device would offer.
TEST_CHILD(addressesInFreshNamespace)
{
    // Exit code 2 is kept for this failure, so the parent can skip instead of fail.
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("unshare failed: %s\n", std::strerror(errno));
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        return 3;
    // Loopback is down in a new namespace. The flags were read first so that setting this one
    // keeps the others.
    request.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        return 4;
    close(fd);
    QStringList offered;
    for (const QHostAddress& address : Addresses::local())
        offered.append(address.toString());
    std::printf("%s\n", qPrintable(offered.join(',')));
    return 0;
}

TEST(Addresses, FreshNamespaceWithLoopbackOnlyOffersLoopback)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    const TestSupport::ChildResult result = TestSupport::runChild("addressesInFreshNamespace");
    ASSERT_TRUE(result.exited);
    if (result.exitCode == 2)
        GTEST_SKIP() << "network namespaces unavailable: " << result.out.toStdString();
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QStringList offered = QString::fromLatin1(result.out.trimmed()).split(',');
    // Compared as sets, because the order in which the addresses are printed does not matter.
    EXPECT_EQ(Set<QString>(offered.begin(), offered.end()), (Set<QString>{"127.0.0.1", "::1"}));
}

} // namespace AddressesTestLocal
