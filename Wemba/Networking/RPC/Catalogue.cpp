/*
 * Holds the table that pairs each listed procedure's identifier with its readable name, and
 * answers from it which identifiers belong to a service. The table is built once through entry()
 * and then only read. identifiersOf() picks rows by the service that ServiceInfo derives from the
 * name, so the spelling of a name decides which service its identifier is counted under. A
 * procedure without a row here is missing from both results.
 */
#include "Wemba/Networking/RPC/Catalogue.h"

#include "Wemba/Networking/ServiceInfo.h"

namespace {

// Accepts 16-byte identifiers only, so a constant of another size does not compile.
RPC::Catalogue::Entry entry(const ::Identifier<16>& identifier, const char* name)
{
    // The explicit length matters: without it QByteArray would stop at the first zero byte, which
    // a binary identifier may contain. The bytes are copied, so the entry does not depend on the
    // constant afterwards.
    return {QByteArray(identifier.data(), int(identifier.size())), QString::fromLatin1(name)};
}

} // namespace

// The table is built by the first call, and C++ makes concurrent first callers wait until it is
// complete. The returned reference stays good until static objects are destroyed at program exit.
const std::vector<RPC::Catalogue::Entry>& RPC::Catalogue::procedures()
{
    // Inside this function a name such as PunchingService means the catalogue's own scope of
    // identifiers, not the service class of that name. The constant and the text of a row are
    // written separately and nothing compares them, so both must be changed together. The service
    // part keeps names distinct where procedures share one, as with UpdateUser in RealmService and
    // RealmClientService.
    static const std::vector<Entry> all{
        entry(SynchronizationService::ProveUuidId, "SynchronizationService::ProveUuid"),
        entry(SynchronizationService::PushInvitationId, "SynchronizationService::PushInvitation"),
        entry(SynchronizationService::PushInvitationReplyId, "SynchronizationService::PushInvitationReply"),
        entry(SynchronizationService::GetHeadStateId, "SynchronizationService::GetHeadState"),
        entry(SynchronizationService::ListKeysId, "SynchronizationService::ListKeys"),
        entry(SynchronizationService::GetValuesId, "SynchronizationService::GetValues"),
        entry(SynchronizationService::EstimateDifferenceId, "SynchronizationService::EstimateDifference"),
        entry(SynchronizationService::ListKeysByPrefixId, "SynchronizationService::ListKeysByPrefix"),
        entry(SynchronizationService::GetDeltaSizeId, "SynchronizationService::GetDeltaSize"),
        entry(SynchronizationService::DeltaIterateId, "SynchronizationService::DeltaIterate"),
        entry(SynchronizationService::HeadUpdatedId, "SynchronizationService::HeadUpdated"),
        entry(SynchronizationService::GetIdentityId, "SynchronizationService::GetIdentity"),
        entry(SynchronizationService::IdentityUpdatedId, "SynchronizationService::IdentityUpdated"),
        entry(SynchronizationService::GetAvatarId, "SynchronizationService::GetAvatar"),
        entry(SynchronizationService2::PushProjectInvitationId, "SynchronizationService2::PushProjectInvitation"),
        entry(SynchronizationService2::GetValueId, "SynchronizationService2::GetValue"),
        entry(StatisticsService::GetStatisticsId, "StatisticsService::GetStatistics"),
        entry(QuickShareService::GetFileMetadataId, "QuickShareService::GetFileMetadata"),
        entry(QuickShareService::GetFileDataId, "QuickShareService::GetFileData"),
        entry(RealmService::RegisterUserId, "RealmService::RegisterUser"),
        entry(RealmService::RegisterDeviceId, "RealmService::RegisterDevice"),
        entry(RealmService::AddDeviceId, "RealmService::AddDevice"),
        entry(RealmService::InviteDeviceId, "RealmService::InviteDevice"),
        entry(RealmService::RegisterPersistentPeerId, "RealmService::RegisterPersistentPeer"),
        entry(RealmService::InviteGuestUserId, "RealmService::InviteGuestUser"),
        entry(RealmService::RemoveGuestUserId, "RealmService::RemoveGuestUser"),
        entry(RealmService::GetAddressBookId, "RealmService::GetAddressBook"),
        entry(RealmService::GetAddressBookV2Id, "RealmService::GetAddressBookV2"),
        entry(RealmService::UpdateUserId, "RealmService::UpdateUser"),
        entry(RealmService::GetUserId, "RealmService::GetUser"),
        entry(RealmService::AddEventsId, "RealmService::AddEvents"),
        entry(RealmService::UpdateUserKeyId, "RealmService::UpdateUserKey"),
        entry(RealmService::DeviceTokenEmailId, "RealmService::DeviceTokenEmail"),
        entry(RealmClientService::UpdateUserId, "RealmClientService::UpdateUser"),
        entry(RealmClientService::UpdateConfigId, "RealmClientService::UpdateConfig"),
        entry(RealmClientService::EventLogId, "RealmClientService::EventLog"),
        entry(FileLockService::UpdateId, "FileLockService::Update"),
        entry(PeerExchanger::FilteredPeersId, "PeerExchanger::FilteredPeers"),
        entry(PeerExchanger::GetPeerCertificateId, "PeerExchanger::GetPeerCertificate"),
        entry(PeerExchanger::UpdatePeerCertificateId, "PeerExchanger::UpdatePeerCertificate"),
        entry(NameService::GetAddressId, "NameService::GetAddress"),
        entry(RouterService::OpenConnectionId, "RouterService::OpenConnection"),
        entry(RouterService::StartPollingId, "RouterService::StartPolling"),
        entry(RoutedService::OpenConnectionId, "RoutedService::OpenConnection"),
        entry(RoutedService::PollForMessageId, "RoutedService::PollForMessage"),
        entry(RoutedService::DeliverMessageId, "RoutedService::DeliverMessage"),
        entry(RoutedService::DisconnectedId, "RoutedService::Disconnected"),
        entry(PunchingService::PunchId, "PunchingService::Punch"),
        entry(PunchedService::ConnectToId, "PunchedService::ConnectTo"),
    };
    return all;
}

// Walks the whole table on every call. A service that no row names gives an empty set, not an
// error.
RPC::ProcedureIds RPC::Catalogue::identifiersOf(const QString& service)
{
    ProcedureIds ids;
    for (const Entry& procedure : procedures()) {
        // Service names are compared whole and case-sensitively, not by prefix, so asking for
        // SynchronizationService does not also match a service called SynchronizationService2.
        if (ServiceInfo::serviceOf(procedure.name) == service)
            ids.insert(*procedureId(procedure.identifier));
    }
    return ids;
}
