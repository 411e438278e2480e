/*
 * Pins down what the model's records and the network services publish about themselves: type
 * names, 16-byte identifiers, enum names and procedure names. Each record type is gathered into a
 * Registration with an empty and a filled instance, and one loop puts them all through the same
 * checks against a table of expected identifiers. The remaining tests query the enum name tables
 * and the procedure registry directly. A new record needs a line both in registrations() and in
 * the expected table.
 */
#include "Pylvan/Model/EntryModel.h"

#include "Wemba/Model/ModelInfoRegistry.h"
#include "Wemba/Networking/ServiceInfo.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <set>

namespace EntryModelTestLocal {

namespace {

// Puts the static data of one record type beside two of its instances. Holding the instances as
// ModelObject lets a single loop treat unrelated record types alike.
struct Registration {
    const char* name;
    int type;
    QByteArray identifier;
    ObjectInfo info;
    ModelObject empty;
    ModelObject filled;
};

// T is deduced from the filled record, so the type, identifier, info and empty instance cannot
// come from different classes. The name is passed as text, since it is what the registered names
// are checked against.
template <typename T>
Registration registration(const char* name, const T& filled)
{
    return {name, T::Type, T::TypeIdentifier, T::objectInfo(), T(), filled};
}

// Every record the model registers, as its empty record and one with fields set.
std::vector<Registration> registrations()
{
    const Set<QByteArray> ids{"a", "b"};
    return {
        registration("ProjectVersionInfo", ProjectVersionInfo("n", "d", "k", "r")),
        registration("ProjectVersionObject", ProjectVersionObject("u", "i", "h", ids, "acl", Signature(), ids)),
        registration("DeviceHead", DeviceHead(ids, Signature())),
        registration("HeadState", HeadState("h", {DeviceHead(ids, Signature())}, AccessControlListMember(), ids)),
        registration("VersionId", VersionId("h", "v", ids)),
        registration("DeltaSizeRequest", DeltaSizeRequest("h", "v", ids)),
        registration("VersionDeltaSize", VersionDeltaSize(-5, ids)),
        registration("DeltaIterator", DeltaIterator("h", "v", "d", "i", DeltaType::Diff)),
        registration("DeltaIteratorResult", DeltaIteratorResult("i", ids)),
        registration("HeadStateRequest", HeadStateRequest("h")),
        registration("PersistentStoragePeer", PersistentStoragePeer("u", 1, Signature(), {})),
        registration("PersistentStoragePeers", PersistentStoragePeers({PersistentStoragePeer("u", 1, Signature(), {})})),
    };
}

} // namespace

TEST(EntryModel, RecordsAreRegisteredWithDistinctTypesAndIdentifiers)
{
    // Identifiers as hex of their 16 bytes. They lead the stored and signed forms, so changing one
    // changes the bytes of every such record.
    const std::map<QByteArray, QByteArray> expected{
        {"ProjectVersionInfo", "ed5beefbc87a390301bd028ae0813ed4"},
        {"ProjectVersionObject", "7f47ae6ca7411f0acdc3f8b3f9d4833f"},
        {"DeviceHead", "df366ad1439a3c0074abb155bf1132ce"},
        {"HeadState", "62dde74c99eac133da466274a3fbf96c"},
        {"VersionId", "8b88ce342a631b21478dd4d12a4bb809"},
        {"DeltaSizeRequest", "67dfd8e917e24f0b688cfbb1227064df"},
        {"VersionDeltaSize", "48e23eb8142eb2189737fceab839844c"},
        {"DeltaIterator", "276f3999c32ac87b0390d9b79791417a"},
        {"DeltaIteratorResult", "0cd1f8de806113029638dd3396950269"},
        {"HeadStateRequest", "2e2a35d631a18f7f815d22102dcdf97a"},
        {"PersistentStoragePeer", "b8d50016db02a673b3d6a1b9a684c94b"},
        {"PersistentStoragePeers", "cef6941b5d59d260c9ccac2ff639c63f"},
    };
    std::set<int> types;
    std::set<QByteArray> identifiers;
    for (const Registration& r : registrations()) {
        SCOPED_TRACE(r.name);
        // Qt uses 0 for an unknown meta type, so this would mean the record was not registered.
        EXPECT_NE(r.type, 0);
        EXPECT_TRUE(ModelInfoRegistry::_types().contains(r.type));
        EXPECT_EQ(QByteArray(QMetaType::typeName(r.type)), QByteArray(r.name));
        EXPECT_EQ(r.info.name(), QString::fromLatin1(r.name));
        EXPECT_EQ(r.info.typeIdentifier(), r.identifier);
        ASSERT_EQ(r.identifier.size(), 16);
        // at() throws for a name the table lacks, so a record added to registrations() alone fails
        // here. The opposite case, a table row without a record, shows up in the counts after the
        // loop.
        EXPECT_EQ(r.identifier.toHex(), expected.at(r.name));
        EXPECT_TRUE(r.empty.isEmpty());
        // An empty record is not a null one: it still carries an object that knows its type.
        EXPECT_EQ(r.empty.constData()->typeId(), r.type);
        EXPECT_EQ(r.filled.constData()->typeId(), r.type);
        EXPECT_FALSE(r.filled.isEmpty());
        // Stored and signed forms lead with the identifier, RPC payloads do not.
        EXPECT_EQ(ModelToBix::convert(r.empty, true).left(16), r.identifier);
        EXPECT_EQ(ModelToBix::convert(r.filled, true).left(16), r.identifier);
        // The flag adds the 16 identifier bytes in front and changes nothing behind them.
        EXPECT_EQ(ModelToBix::convert(r.filled, true).mid(16), ModelToBix::convert(r.filled, false));
        // A record in a variant is recognised as one.
        EXPECT_TRUE(ModelObject::inQVariant(QVariant(r.filled)));
        types.insert(r.type);
        identifiers.insert(r.identifier);
    }
    // Sets drop duplicates, so reaching 12 for the 12 expected rows shows that no two records
    // share a type, and the next line says the same of the identifiers.
    EXPECT_EQ(types.size(), expected.size());
    EXPECT_EQ(identifiers.size(), expected.size());
}

TEST(EntryModel, EnumNameTables)
{
    EXPECT_EQ(Enum::names<DeltaType>(), QStringList({"Full", "Diff"}));
    EXPECT_EQ(Enum::toString(DeltaType::Diff), "Diff");
    EXPECT_EQ(Enum::names<ListEntryType>(), QStringList({"DirType", "FileType"}));
    // The enumerator belongs to Listing, but its name comes out without that scope, and the line
    // below reads such a bare name back.
    EXPECT_EQ(Enum::toString(Listing::DirType), "DirType");
    EXPECT_EQ(Enum::fromString<ListEntryType>("FileType"), Listing::FileType);
}

TEST(EntryModel, ProcedureNamesOfTheServices)
{
    EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex("a29e87b6bfa88c6da560f16728698b09")),
              "SynchronizationService::GetHeadState");
    EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex("1599b8c4fd00cc9fd644d10a2529a7f4")),
              "SynchronizationService::DeltaIterate");
    EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex("764b404a2bb789b0e18e4cb36bb6f4a7")),
              "SynchronizationService2::GetValue");
    EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex("440ea50dfa0872863081100fbd9425ba")), "FileLockService::Update");
    // Differs from the GetHeadState identifier in its last byte only, 0a for 09. The whole
    // identifier has to match, and an unknown one gives a fixed text instead of an error.
    EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex("a29e87b6bfa88c6da560f16728698b0a")), "unknown");

    // Every procedure of the seven services has a name of its own.
    const QStringList services{"SynchronizationService",  "SynchronizationService2", "StatisticsService",
                               "QuickShareService",       "RealmService",            "RealmClientService",
                               "FileLockService"};
    std::map<QString, int> perService;
    std::set<QString> names;
    for (const auto& entry : ServiceInfo::names()) {
        // The part before the first "::", taken whole. SynchronizationService2::GetValue thus
        // counts for SynchronizationService2 and not for the service whose name it begins with.
        const QString service = entry.second.section(QStringLiteral("::"), 0, 0);
        // The registry may hold names of other services, which this test leaves alone.
        if (!services.contains(service))
            continue;
        EXPECT_EQ(entry.first.size(), 16) << qPrintable(entry.second);
        // insert() reports false when the name is already there, so two identifiers with the same
        // name fail here.
        EXPECT_TRUE(names.insert(entry.second).second) << qPrintable(entry.second);
        ++perService[service];
    }
    // Compares the whole map: a service without any procedure would have no entry at all and fail
    // too. The counts add up to 37, and adding a procedure to one of these services means raising
    // its number.
    EXPECT_EQ(perService, (std::map<QString, int>{{"SynchronizationService", 14},
                                                  {"SynchronizationService2", 2},
                                                  {"StatisticsService", 1},
                                                  {"QuickShareService", 2},
                                                  {"RealmService", 14},
                                                  {"RealmClientService", 3},
                                                  {"FileLockService", 1}}));
}

} // namespace EntryModelTestLocal
