/*
 * Checks the procedure catalogue against the ways it is read: as a whole list, by identifier
 * through ServiceInfo, and by service name. Names have the form Service::Procedure, and the part
 * before the colons is what groups procedures and names a Service. Constructing a ServiceInfo adds
 * names to a registry shared by the whole test binary, so the tests must tolerate entries from
 * elsewhere. The last test feeds catalogue identifiers into a protocol filter and asks it about
 * the rest.
 */
#include "Support/TestProcedures.h"

#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/ServiceInfo.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include <gtest/gtest.h>

#include <QSet>

namespace CatalogueTestLocal {

namespace {

TEST(Catalogue, holdsFortyNineDistinctProceduresAllNamed)
{
    const auto& procedures = RPC::Catalogue::procedures();
    ASSERT_EQ(procedures.size(), 49u);
    QSet<QByteArray> identifiers;
    QSet<QString> names;
    for (const RPC::Catalogue::Entry& procedure : procedures) {
        SCOPED_TRACE(procedure.name.toStdString());
        EXPECT_EQ(procedure.identifier.size(), 16);
        EXPECT_TRUE(procedure.name.contains("::"));
        identifiers.insert(procedure.identifier);
        names.insert(procedure.name);
        EXPECT_EQ(ServiceInfo::nameFor(procedure.identifier), procedure.name);
    }
    // The sets drop duplicates, so 49 members from 49 entries means that no identifier and no name
    // occurs twice.
    EXPECT_EQ(identifiers.size(), 49);
    EXPECT_EQ(names.size(), 49);
}

TEST(Catalogue, namesProceduresByIdentifier)
{
    struct Case {
        const char* hex;
        const char* name;
    };
    for (const Case& c : {Case{"e6b0cc7e3ee0d4df50c5f411a06e38e7", "NameService::GetAddress"},
                          Case{"85ea59ab531849ab1d0b8ba28bb85a52", "SynchronizationService::ProveUuid"},
                          Case{"c333c0d9793ea2b40ad956d3b6a36a01", "PunchedService::ConnectTo"},
                          Case{"764b404a2bb789b0e18e4cb36bb6f4a7", "SynchronizationService2::GetValue"},
                          Case{"7977957b61b0db1291d7733d7c667ad5", "RealmClientService::EventLog"},
                          Case{"00000000000000000000000000000000", "unknown"},
                          Case{"e6b0cc7e3ee0d4df50c5f411a06e38", "unknown"}}) {
        // The last case is the first identifier without its final byte, 15 bytes instead of 16; a
        // prefix must not match.
        EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex(c.hex)), c.name);
    }
    EXPECT_EQ(RPC::Catalogue::RealmClientService::EventLog::identifierBytes().toHex(),
              QByteArray("7977957b61b0db1291d7733d7c667ad5"));
}

TEST(Catalogue, groupsIdentifiersByService)
{
    struct Case {
        const char* service;
        std::size_t procedures;
    };
    std::size_t total = 0;
    for (const Case& c : {Case{"SynchronizationService", 14}, Case{"SynchronizationService2", 2},
                          Case{"StatisticsService", 1}, Case{"QuickShareService", 2}, Case{"RealmService", 14},
                          Case{"RealmClientService", 3}, Case{"FileLockService", 1}, Case{"PeerExchanger", 3},
                          Case{"NameService", 1}, Case{"RouterService", 2}, Case{"RoutedService", 4},
                          Case{"PunchingService", 1}, Case{"PunchedService", 1}}) {
        SCOPED_TRACE(c.service);
        // The service name must match as a whole: SynchronizationService is also the start of
        // SynchronizationService2, and matching by prefix would count 14 + 2 = 16.
        EXPECT_EQ(RPC::Catalogue::identifiersOf(c.service).size(), c.procedures);
        total += c.procedures;
    }
    // Adding up to the catalogue's 49 shows that the table leaves out no service; a new procedure
    // needs its count changed here and in the first test.
    EXPECT_EQ(total, 49u);
    EXPECT_TRUE(RPC::Catalogue::identifiersOf("NoSuchService").empty());
}

TEST(ServiceInfo, keepsTheCatalogueNameOfAnIdentifier)
{
    // The object is built for its effect on the registry. The first name given to an identifier
    // stays, so the impostor entry changes nothing, while the unknown identifier is added.
    const ServiceInfo again{
        {QByteArray::fromHex("e6b0cc7e3ee0d4df50c5f411a06e38e7"), "Impostor::GetAddress"},
        {QByteArray::fromHex("feedfacefeedfacefeedfacefeedface"), "LateService::Added"},
    };
    EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex("e6b0cc7e3ee0d4df50c5f411a06e38e7")),
              "NameService::GetAddress");
    EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex("feedfacefeedfacefeedfacefeedface")), "LateService::Added");
    // Services declared elsewhere name themselves by static objects.
    EXPECT_EQ(ServiceInfo::nameFor(TestProcedures::EchoJson::identifierBytes()), "TestService::EchoJson");
    // The catalogue, the test services and the one added here (other tests of
    // this binary may add their own).
    EXPECT_GE(ServiceInfo::names().size(), 49u + 4u + 1u);
}

TEST(Service, namesItselfAfterItsProcedures)
{
    using Realm = RPC::Service<RPC::Catalogue::RealmClientService::UpdateUser,
                               RPC::Catalogue::RealmClientService::UpdateConfig,
                               RPC::Catalogue::RealmClientService::EventLog>;
    EXPECT_EQ(Realm::name(), "RealmClientService");
    EXPECT_EQ(Realm::identifiers(), RPC::Catalogue::identifiersOf("RealmClientService"));
    EXPECT_EQ(TestProcedures::TestService::name(), "TestService");
    EXPECT_EQ(TestProcedures::TestService::identifiers().size(), 4u);
}

// A device that runs some services publishes a filter of exactly those.
TEST(Catalogue, aFilterOfSomeServicesImplementsThoseAndNotTheOthers)
{
    RPC::ProcedureIds served;
    for (const char* service : {"NameService", "PunchingService", "SynchronizationService", "FileLockService"}) {
        const RPC::ProcedureIds ids = RPC::Catalogue::identifiersOf(service);
        served.insert(ids.begin(), ids.end());
    }
    // The four services give 1 + 1 + 14 + 1 = 17 identifiers, leaving 49 - 17 = 32 outside. At a
    // rate of 0.001 about 0.03 false hits are expected, so one is tolerated but two are not.
    const RPC::Protocol::Filter filter(served, 0.001);
    int othersImplemented = 0;
    for (const RPC::Catalogue::Entry& procedure : RPC::Catalogue::procedures()) {
        // The result is dereferenced unchecked, which relies on the 16-byte length that the first
        // test verifies.
        const RPC::ProcedureId id = *RPC::procedureId(procedure.identifier);
        if (served.count(id))
            EXPECT_TRUE(filter.implements({id})) << procedure.name.toStdString();
        else
            othersImplemented += filter.implements({id}) ? 1 : 0;
    }
    EXPECT_LE(othersImplemented, 1) << "false positives at 0.001 over 32 others";
    EXPECT_FALSE(filter.implements(RPC::Catalogue::identifiersOf("RealmService")));
}

} // namespace

} // namespace CatalogueTestLocal
