/*
 * Constructing a ServiceInfo enters its identifier-to-name pairs in a table that the static
 * lookups share, so these expectations depend on the order in which the objects are made.
 */
#include "Wemba/Networking/ServiceInfo.h"

#include <gtest/gtest.h>

namespace ServiceInfoTestLocal {

TEST(ServiceInfo, NamesProceduresByIdentifierAndKeepsTheFirstName)
{
    const QByteArray ping = QByteArray::fromHex("5e1f0c0ffee0000000000000000000a1");
    const QByteArray pong = QByteArray::fromHex("5e1f0c0ffee0000000000000000000a2");
    const QByteArray other = QByteArray::fromHex("5e1f0c0ffee0000000000000000000a3");
    // Has to run before `first` is constructed, while ping is still unregistered.
    EXPECT_EQ(ServiceInfo::nameFor(ping), "unknown");

    const ServiceInfo first{{ping, QStringLiteral("TestService::Ping")}, {pong, QStringLiteral("TestService::Pong")}};
    EXPECT_EQ(ServiceInfo::nameFor(ping), "TestService::Ping");
    EXPECT_EQ(ServiceInfo::nameFor(pong), "TestService::Pong");

    // A second service that names a known identifier again does not rename it.
    const ServiceInfo second{{pong, QStringLiteral("OtherService::Pong")}, {other, QStringLiteral("OtherService::Other")}};
    EXPECT_EQ(ServiceInfo::nameFor(pong), "TestService::Pong");
    // The clash on pong drops only that pair; the rest of the same list is still registered.
    EXPECT_EQ(ServiceInfo::nameFor(other), "OtherService::Other");
    EXPECT_EQ(ServiceInfo::names().at(pong), "TestService::Pong");

    // Only the whole 16 bytes name a procedure.
    EXPECT_EQ(ServiceInfo::nameFor(ping.left(15)), "unknown");
    // Appending '\0' adds a real byte, making 17, so an overlong key fails just as the 15-byte one
    // does.
    EXPECT_EQ(ServiceInfo::nameFor(ping + '\0'), "unknown");
    EXPECT_EQ(ServiceInfo::nameFor(QByteArray()), "unknown");
}

} // namespace ServiceInfoTestLocal
