#include "Wemba/Util/EmailAddressParser.h"

#include <gtest/gtest.h>

namespace EmailAddressParserTestLocal {

TEST(EmailAddressParserTest, Addresses)
{
    struct Case {
        QString address;
        bool valid;
    };
    const QList<Case> cases = {
        {"user@example.com", true},
        {"First.Last@Example.COM", true},
        {"a+tag@sub.domain.org", true},
        {"\"quoted..local\"@example.com", true},
        {"\"quoted\\ local\"@example.com", true},
        {"\"quoted local\"@example.com", false}, // a blank must be escaped
        {"user@[192.168.1.1]", true},
        {"user@[300.1.1.1]", false},
        {"no-at-sign.example.com", false},
        {"two@@example.com", false},
        {"user@", false},
        {"@example.com", false},
        {"user@-bad.com", false},
        {"user@localhost", false},
        {".dot@example.com", false},
        {"", false},
        {"sp ace@example.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmailAddressParser::isValid(c.address), c.valid) << c.address.toStdString();
}

TEST(EmailAddressParserTest, LengthLimit)
{
    const QString domain = "@example.com"; // 12 characters
    const QString ok = QString(254 - domain.size(), 'a');
    // A dot-atom local part of 242 letters is fine for the pattern; only the length decides.
    EXPECT_TRUE(EmailAddressParser::isValid(ok + domain));
    EXPECT_FALSE(EmailAddressParser::isValid(QString(255 - domain.size(), 'a') + domain));
    EXPECT_FALSE(EmailAddressParser::isValid(QString(300, 'a')));
}

} // namespace EmailAddressParserTestLocal
