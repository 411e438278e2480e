/*
 * Sets up, while static objects are initialized, the run-time information that the model's enums,
 * records and remote procedures need. A constant near the top calls the initializer, the macros
 * then define each record with its type identifier, and the constant tables at the end pair
 * procedure identifiers with readable names. Within this file these objects are initialized from
 * top to bottom, so the enum calls come before the service tables. Nothing here handles a request;
 * the tables only hand their pairs to ServiceInfo.
 */
#include "Pylvan/Model/EntryModel.h"

#include "Pylvan/Access/AccessControlListRole.h"
#include "Pylvan/Identity/IdentityType.h"
#include "Pylvan/Access/InvitationResponse.h"
#include "Pylvan/WebShare/QuickShareService.h"
#include "Wemba/Logging/EventLog/Severity.h"
#include "Wemba/Logging/Severity.h"
#include "Wemba/Networking/ServiceInfo.h"

// Needs no object and takes no arguments, so it can also be called explicitly. Repeating the
// metatype registration is harmless, because Qt returns the existing id for a type already
// registered under the same name.
void EntryModel::initialize()
{
    // The returned names are dropped here and in the calls below; they are made only for what
    // Enum::names does when it runs for each enum type.
    Enum::names<Severity>();
    Enum::names<EventLog::Severity>();
    Enum::names<ListEntryType>();
    Enum::names<InvitationResponse>();
    Enum::names<AccessControlListRole>();
    Enum::names<IdentityType>();
    Enum::names<DeltaType>();
    Enum::names<QuickShareStatusCode>();
    // Registers the type with Qt's metatype system under this exact string. Queued signal and slot
    // connections look argument types up by name at run time, so the string has to match the
    // spelling used in the signal's signature.
    qRegisterMetaType<QuickShareStatusCode>("QuickShareStatusCode");
}

namespace {
// The comma expression runs the initializer and then yields true, which gives the constant a value
// and forces the call during static initialization. Nothing reads the constant, hence the
// attribute that silences the warning. The order relative to other source files is unspecified, so
// the initializer must not depend on global objects there that need dynamic initialization.
[[maybe_unused]] const bool initialized = (EntryModel::initialize(), true);
}

// The records' run-time types and their type identifiers, which lead every
// stored or signed record. Changing an identifier breaks every peer and
// every stored file.
WEMBA_RECORD_DEFINE(ProjectVersionInfo, "ed5beefbc87a390301bd028ae0813ed4")
WEMBA_RECORD_DEFINE(ProjectVersionObject, "7f47ae6ca7411f0acdc3f8b3f9d4833f")
WEMBA_RECORD_DEFINE(DeviceHead, "df366ad1439a3c0074abb155bf1132ce")
WEMBA_RECORD_DEFINE(HeadState, "62dde74c99eac133da466274a3fbf96c")
WEMBA_RECORD_DEFINE(VersionId, "8b88ce342a631b21478dd4d12a4bb809")
WEMBA_RECORD_DEFINE(DeltaSizeRequest, "67dfd8e917e24f0b688cfbb1227064df")
WEMBA_RECORD_DEFINE(VersionDeltaSize, "48e23eb8142eb2189737fceab839844c")
WEMBA_RECORD_DEFINE(DeltaIterator, "276f3999c32ac87b0390d9b79791417a")
WEMBA_RECORD_DEFINE(DeltaIteratorResult, "0cd1f8de806113029638dd3396950269")
WEMBA_RECORD_DEFINE(HeadStateRequest, "2e2a35d631a18f7f815d22102dcdf97a")
WEMBA_RECORD_DEFINE(PersistentStoragePeer, "b8d50016db02a673b3d6a1b9a684c94b")
WEMBA_RECORD_DEFINE(PersistentStoragePeers, "cef6941b5d59d260c9ccac2ff639c63f")
WEMBA_RECORD_DEFINE(QuickShareFileMetadataRequest, "416266d2284d3cff6e93ee4d86b7bf7a")
WEMBA_RECORD_DEFINE(QuickShareFileMetadataResponse, "5caff8108eae4e8b2de1666933b15f4b")
WEMBA_RECORD_DEFINE(QuickShareFileDataRequest, "34745d05f3e81d4d31802242686e02c2")
WEMBA_RECORD_DEFINE(QuickShareFileDataResponse, "c5d411bd21aa892f2db64377898ac850")

namespace {

// The procedures' names by their identifiers on the wire. The identifiers
// are fixed by the protocol: changing one breaks every peer.
const ServiceInfo synchronizationService{
    {QByteArray::fromHex("85ea59ab531849ab1d0b8ba28bb85a52"), QStringLiteral("SynchronizationService::ProveUuid")},
    {QByteArray::fromHex("f4600074cd1fd3785ea3ae7111c733a1"), QStringLiteral("SynchronizationService::PushInvitation")},
    {QByteArray::fromHex("06c49cac45da4820c0f6c5cfa258fa04"),
     QStringLiteral("SynchronizationService::PushInvitationReply")},
    {QByteArray::fromHex("a29e87b6bfa88c6da560f16728698b09"), QStringLiteral("SynchronizationService::GetHeadState")},
    {QByteArray::fromHex("5ecd8cd09fd0ccad708e83c195930869"), QStringLiteral("SynchronizationService::ListKeys")},
    {QByteArray::fromHex("05033db56277285ad4f731fcc10d37ee"), QStringLiteral("SynchronizationService::GetValues")},
    {QByteArray::fromHex("9d931d5b4880f2019198d696ae8fbbef"),
     QStringLiteral("SynchronizationService::EstimateDifference")},
    {QByteArray::fromHex("edb1bedbcf1a6a5424c88769619f78a1"), QStringLiteral("SynchronizationService::ListKeysByPrefix")},
    {QByteArray::fromHex("42e569c39078d0b53bdefa8db6e2541d"), QStringLiteral("SynchronizationService::GetDeltaSize")},
    {QByteArray::fromHex("1599b8c4fd00cc9fd644d10a2529a7f4"), QStringLiteral("SynchronizationService::DeltaIterate")},
    {QByteArray::fromHex("054e26ccdc8168662fbd99f05bc7b44d"), QStringLiteral("SynchronizationService::HeadUpdated")},
    {QByteArray::fromHex("511769957ff95b59f76da056e8281c48"), QStringLiteral("SynchronizationService::GetIdentity")},
    {QByteArray::fromHex("edba289cdb244d7d2b54b8f059c79641"), QStringLiteral("SynchronizationService::IdentityUpdated")},
    {QByteArray::fromHex("9be6d1e659958aee4fb223ae76d9b1d6"), QStringLiteral("SynchronizationService::GetAvatar")},
};

// A separate table with its own prefix: GetValue here and GetValues in the table above are
// different procedures with different identifiers. Each identifier is 32 hex digits, which fromHex
// turns into 16 bytes, so "8c68..." starts with the bytes 0x8c and 0x68.
const ServiceInfo synchronizationService2{
    {QByteArray::fromHex("8c6801c8b548b53960490c0583056370"),
     QStringLiteral("SynchronizationService2::PushProjectInvitation")},
    {QByteArray::fromHex("764b404a2bb789b0e18e4cb36bb6f4a7"), QStringLiteral("SynchronizationService2::GetValue")},
};

// The outer braces hold the list and the inner ones a single pair of identifier and name, so a
// table with one procedure keeps both levels.
const ServiceInfo statisticsService{
    {QByteArray::fromHex("92014d55673ce37e8abe440713a5b3f3"), QStringLiteral("StatisticsService::GetStatistics")},
};

// fromHex skips characters that are not hex digits instead of failing, so a mistyped identifier
// would give other or fewer bytes without any error. Compare new entries digit by digit.
const ServiceInfo quickShareService{
    {QByteArray::fromHex("4c390a4d1831defc9a5ebef51bc991e4"), QStringLiteral("QuickShareService::GetFileMetadata")},
    {QByteArray::fromHex("def4a85b9bc5c2e0d75e4aed0068432a"), QStringLiteral("QuickShareService::GetFileData")},
};

// GetAddressBook and GetAddressBookV2 have separate identifiers, so a call to one cannot be taken
// for the other. A procedure whose messages change incompatibly can be added in the same way,
// leaving the existing pair as it is.
const ServiceInfo realmService{
    {QByteArray::fromHex("48888977b705867b5e040528341bea79"), QStringLiteral("RealmService::RegisterUser")},
    {QByteArray::fromHex("0754b457358007261f591821e763dfae"), QStringLiteral("RealmService::RegisterDevice")},
    {QByteArray::fromHex("975f0288f60df2613fc52fdf97305cd8"), QStringLiteral("RealmService::AddDevice")},
    {QByteArray::fromHex("1584a7de22921b306cfae68002187531"), QStringLiteral("RealmService::InviteDevice")},
    {QByteArray::fromHex("f834193bfded39d75ad4ae0d5d8a5288"), QStringLiteral("RealmService::RegisterPersistentPeer")},
    {QByteArray::fromHex("3fc4b62f79b9b122c8265f9dd7956ac0"), QStringLiteral("RealmService::InviteGuestUser")},
    {QByteArray::fromHex("e736534a2551e16197e3613d9852ad1b"), QStringLiteral("RealmService::RemoveGuestUser")},
    {QByteArray::fromHex("818728a521af42da37f4c8769f051828"), QStringLiteral("RealmService::GetAddressBook")},
    {QByteArray::fromHex("687ac82a4789b7efaa2f0fa637b2344a"), QStringLiteral("RealmService::GetAddressBookV2")},
    {QByteArray::fromHex("7269f766be1ffc119b2fb3c4ee1abe02"), QStringLiteral("RealmService::UpdateUser")},
    {QByteArray::fromHex("3ac324a9b70a7c1deaa3c6ee3924e643"), QStringLiteral("RealmService::GetUser")},
    {QByteArray::fromHex("62d6c135d3b3f4e39c249fc04a4cced2"), QStringLiteral("RealmService::AddEvents")},
    {QByteArray::fromHex("9ab7101d8389056ad310fefed0a5830f"), QStringLiteral("RealmService::UpdateUserKey")},
    {QByteArray::fromHex("519d14d0587d7457e87fda51cf39ab23"), QStringLiteral("RealmService::DeviceTokenEmail")},
};

// UpdateUser also occurs in the table above; the identifier tells the two apart on the wire, and
// the service prefix does so in the readable name.
const ServiceInfo realmClientService{
    {QByteArray::fromHex("a5cdd314d601129e5dca925b99a66105"), QStringLiteral("RealmClientService::UpdateUser")},
    {QByteArray::fromHex("823fdeb3ef47699607c6f30b10a75f54"), QStringLiteral("RealmClientService::UpdateConfig")},
    {QByteArray::fromHex("7977957b61b0db1291d7733d7c667ad5"), QStringLiteral("RealmClientService::EventLog")},
};

// Like the other tables, this object is local to the file and not named again, so its effect comes
// from its construction. The name strings are plain text that the compiler checks against nothing,
// so renaming a procedure elsewhere means editing its string here by hand.
const ServiceInfo fileLockService{
    {QByteArray::fromHex("440ea50dfa0872863081100fbd9425ba"), QStringLiteral("FileLockService::Update")},
};

} // namespace
