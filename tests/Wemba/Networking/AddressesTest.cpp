#include "Wemba/Networking/Addresses.h"

#include <gtest/gtest.h>

TEST(Addresses, PublicMeansOutsideThePrivateLinkLocalAndLoopbackSubnets)
{
    struct Case {
        const char* address;
        bool isPublic;
    };
    for (const Case& c : {Case{"172.31.255.255", false}, Case{"172.32.0.1", true}, Case{"192.169.0.1", true},
                          Case{"11.0.0.1", true}, Case{"10.1.2.3", false}, Case{"192.168.1.10", false},
                          Case{"fd00::1", false}, Case{"fe80::1", false}, Case{"169.254.3.4", false},
                          Case{"::1", false}, Case{"127.200.1.1", false}, Case{"100.64.0.1", true},
                          Case{"203.0.113.7", true}, Case{"0.0.0.0", true}, Case{"::", true},
                          Case{"2001:db8::1", true}})
        EXPECT_EQ(Addresses::isPublic(QHostAddress(c.address)), c.isPublic) << c.address;
}

TEST(Addresses, LocalOffersOneClassOnly)
{
    auto choose = [](std::initializer_list<const char*> texts) {
        QList<QHostAddress> addresses;
        for (const char* text : texts)
            addresses.append(QHostAddress(text));
        return Addresses::choose(addresses);
    };
    using Set = QSet<QHostAddress>;
    EXPECT_EQ(choose({"127.0.0.1", "::1", "fe80::1"}), Set{QHostAddress("fe80::1")});
    EXPECT_EQ(choose({"192.168.1.10", "fe80::1", "127.0.0.1", "::1"}), Set{QHostAddress("192.168.1.10")});
    EXPECT_EQ(choose({"203.0.113.7", "10.0.0.5"}), Set{QHostAddress("203.0.113.7")});
    EXPECT_EQ(choose({"127.0.0.1", "::1", "127.0.0.1"}), (Set{QHostAddress("127.0.0.1"), QHostAddress("::1")}));
    EXPECT_TRUE(choose({}).isEmpty());
}
