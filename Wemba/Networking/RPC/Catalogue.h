#pragma once

#include "Wemba/Model/Identifier.h"
#include "Wemba/Networking/RPC/Procedure.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

// Every procedure of the system: the 16-byte identifier that names it on the
// wire (constants of the protocol: changing one breaks every peer), grouped
// by service. The procedures whose request and response are JSON objects,
// byte arrays or nothing are declared here in full; the others are declared
// with their records, from these identifiers:
//
//   using GetAddress = RPC::Procedure<NameRequest, NameResponse, RPC::Catalogue::NameService::GetAddressId>;
//
// The comment after each identifier gives its request and response types; a
// dash marks a procedure this system neither sends nor serves.
namespace RPC::Catalogue {

namespace SynchronizationService {
inline constexpr ::Identifier<16> ProveUuidId("85ea59ab531849ab1d0b8ba28bb85a52"); // ProveUuidRequest -> ProveUuidResponse
inline constexpr ::Identifier<16> PushInvitationId("f4600074cd1fd3785ea3ae7111c733a1"); // PushInvitationRequest -> PylvanNone
inline constexpr ::Identifier<16> PushInvitationReplyId("06c49cac45da4820c0f6c5cfa258fa04"); // InvitationReply -> InvitationReplyResponse
inline constexpr ::Identifier<16> GetHeadStateId("a29e87b6bfa88c6da560f16728698b09"); // HeadStateRequest -> HeadState
inline constexpr ::Identifier<16> ListKeysId("5ecd8cd09fd0ccad708e83c195930869"); // ListKeysRequest -> ListKeysResult
inline constexpr ::Identifier<16> GetValuesId("05033db56277285ad4f731fcc10d37ee"); // GetValuesRequest -> GetValuesResult
inline constexpr ::Identifier<16> EstimateDifferenceId("9d931d5b4880f2019198d696ae8fbbef"); // EstimateDifferenceRequest -> EstimateDifferenceResult
inline constexpr ::Identifier<16> ListKeysByPrefixId("edb1bedbcf1a6a5424c88769619f78a1"); // ListKeysByPrefixRequest -> ListKeysResult
inline constexpr ::Identifier<16> GetDeltaSizeId("42e569c39078d0b53bdefa8db6e2541d"); // DeltaSizeRequest -> VersionDeltaSize
inline constexpr ::Identifier<16> DeltaIterateId("1599b8c4fd00cc9fd644d10a2529a7f4"); // DeltaIterator -> DeltaIteratorResult
inline constexpr ::Identifier<16> HeadUpdatedId("054e26ccdc8168662fbd99f05bc7b44d"); // HeadState -> PylvanNone
inline constexpr ::Identifier<16> GetIdentityId("511769957ff95b59f76da056e8281c48"); // GetIdentityRequest -> GetIdentityResponse
inline constexpr ::Identifier<16> IdentityUpdatedId("edba289cdb244d7d2b54b8f059c79641"); // IdentityUpdatedEvent -> PylvanNone
inline constexpr ::Identifier<16> GetAvatarId("9be6d1e659958aee4fb223ae76d9b1d6"); // GetAvatarRequest -> GetAvatarResponse
} // namespace SynchronizationService

namespace SynchronizationService2 {
inline constexpr ::Identifier<16> PushProjectInvitationId("8c6801c8b548b53960490c0583056370"); // QJsonObject -> void
inline constexpr ::Identifier<16> GetValueId("764b404a2bb789b0e18e4cb36bb6f4a7"); // GetValueRequest -> QByteArray

using PushProjectInvitation = RPC::Procedure<QJsonObject, void, PushProjectInvitationId>;
} // namespace SynchronizationService2

namespace StatisticsService {
inline constexpr ::Identifier<16> GetStatisticsId("92014d55673ce37e8abe440713a5b3f3"); // StatRequest -> StatResponse
} // namespace StatisticsService

namespace QuickShareService {
inline constexpr ::Identifier<16> GetFileMetadataId("4c390a4d1831defc9a5ebef51bc991e4"); // QuickShareFileMetadataRequest -> QuickShareFileMetadataResponse
inline constexpr ::Identifier<16> GetFileDataId("def4a85b9bc5c2e0d75e4aed0068432a"); // QuickShareFileDataRequest -> QuickShareFileDataResponse
} // namespace QuickShareService

namespace RealmService {
inline constexpr ::Identifier<16> RegisterUserId("48888977b705867b5e040528341bea79"); // QJsonObject -> QJsonObject
inline constexpr ::Identifier<16> RegisterDeviceId("0754b457358007261f591821e763dfae"); // -
inline constexpr ::Identifier<16> AddDeviceId("975f0288f60df2613fc52fdf97305cd8"); // -
inline constexpr ::Identifier<16> InviteDeviceId("1584a7de22921b306cfae68002187531"); // QJsonObject -> void
inline constexpr ::Identifier<16> RegisterPersistentPeerId("f834193bfded39d75ad4ae0d5d8a5288"); // QJsonObject -> QJsonObject
inline constexpr ::Identifier<16> InviteGuestUserId("3fc4b62f79b9b122c8265f9dd7956ac0"); // QJsonObject -> void
inline constexpr ::Identifier<16> RemoveGuestUserId("e736534a2551e16197e3613d9852ad1b"); // QJsonObject -> QJsonObject
inline constexpr ::Identifier<16> GetAddressBookId("818728a521af42da37f4c8769f051828"); // -
inline constexpr ::Identifier<16> GetAddressBookV2Id("687ac82a4789b7efaa2f0fa637b2344a"); // QJsonObject -> QJsonObject
inline constexpr ::Identifier<16> UpdateUserId("7269f766be1ffc119b2fb3c4ee1abe02"); // -
inline constexpr ::Identifier<16> GetUserId("3ac324a9b70a7c1deaa3c6ee3924e643"); // QJsonObject -> QJsonObject
inline constexpr ::Identifier<16> AddEventsId("62d6c135d3b3f4e39c249fc04a4cced2"); // -
inline constexpr ::Identifier<16> UpdateUserKeyId("9ab7101d8389056ad310fefed0a5830f"); // QJsonObject -> QJsonObject
inline constexpr ::Identifier<16> DeviceTokenEmailId("519d14d0587d7457e87fda51cf39ab23"); // QJsonObject -> void

using RegisterUser = RPC::Procedure<QJsonObject, QJsonObject, RegisterUserId>;
using InviteDevice = RPC::Procedure<QJsonObject, void, InviteDeviceId>;
using RegisterPersistentPeer = RPC::Procedure<QJsonObject, QJsonObject, RegisterPersistentPeerId>;
using InviteGuestUser = RPC::Procedure<QJsonObject, void, InviteGuestUserId>;
using RemoveGuestUser = RPC::Procedure<QJsonObject, QJsonObject, RemoveGuestUserId>;
using GetAddressBookV2 = RPC::Procedure<QJsonObject, QJsonObject, GetAddressBookV2Id>;
using GetUser = RPC::Procedure<QJsonObject, QJsonObject, GetUserId>;
using UpdateUserKey = RPC::Procedure<QJsonObject, QJsonObject, UpdateUserKeyId>;
using DeviceTokenEmail = RPC::Procedure<QJsonObject, void, DeviceTokenEmailId>;
} // namespace RealmService

namespace RealmClientService {
inline constexpr ::Identifier<16> UpdateUserId("a5cdd314d601129e5dca925b99a66105"); // QJsonObject -> void
inline constexpr ::Identifier<16> UpdateConfigId("823fdeb3ef47699607c6f30b10a75f54"); // QJsonObject -> void
inline constexpr ::Identifier<16> EventLogId("7977957b61b0db1291d7733d7c667ad5"); // QJsonObject -> QJsonObject

using UpdateUser = RPC::Procedure<QJsonObject, void, UpdateUserId>;
using UpdateConfig = RPC::Procedure<QJsonObject, void, UpdateConfigId>;
using EventLog = RPC::Procedure<QJsonObject, QJsonObject, EventLogId>;
} // namespace RealmClientService

namespace FileLockService {
inline constexpr ::Identifier<16> UpdateId("440ea50dfa0872863081100fbd9425ba"); // QJsonObject -> QJsonObject

using Update = RPC::Procedure<QJsonObject, QJsonObject, UpdateId>;
} // namespace FileLockService

namespace PeerExchanger {
inline constexpr ::Identifier<16> FilteredPeersId("57073f4b401711c84cf0ba13645686ce"); // FilterRequest -> FilterResponse
inline constexpr ::Identifier<16> GetPeerCertificateId("64ad82595d4ff7619feb7aaf13c34f7a"); // PeerCertificateRequest -> ExchangeResponse
inline constexpr ::Identifier<16> UpdatePeerCertificateId("5cd47a71dfa12625ae3a699a80775a87"); // PeerCertificate -> PeerCertificate
} // namespace PeerExchanger

namespace NameService {
inline constexpr ::Identifier<16> GetAddressId("e6b0cc7e3ee0d4df50c5f411a06e38e7"); // NameRequest -> NameResponse
} // namespace NameService

namespace RouterService {
inline constexpr ::Identifier<16> OpenConnectionId("ea85b64f5ff7fbc398cbd3a69eb9443f"); // MediationRequest -> MediationResponse
inline constexpr ::Identifier<16> StartPollingId("c7bdac96f775bcb5b69583f24fb35f65"); // StartPollingRequest -> StartPollingResponse
} // namespace RouterService

namespace RoutedService {
inline constexpr ::Identifier<16> OpenConnectionId("27c42382fa733ec3f3e4706537bc9ff8"); // ConnectionRequest -> ConnectionResponse
inline constexpr ::Identifier<16> PollForMessageId("91674856fb0f7a947172bcc6f8478474"); // PollRequest -> PollResponse
inline constexpr ::Identifier<16> DeliverMessageId("57a8e574d33af3055d8317237233bbe3"); // DeliverRequest -> DeliverResponse
inline constexpr ::Identifier<16> DisconnectedId("fb822996568fc7cad23a8e6aed3af1b3"); // DisconnectedRequest -> DisconnectedResponse
} // namespace RoutedService

namespace PunchingService {
inline constexpr ::Identifier<16> PunchId("ce22e78279ae91be303166940ae7704e"); // PunchingRequest -> PunchingResponse
} // namespace PunchingService

namespace PunchedService {
inline constexpr ::Identifier<16> ConnectToId("c333c0d9793ea2b40ad956d3b6a36a01"); // PunchedRequest -> PunchedResponse
} // namespace PunchedService

// One procedure of the catalogue.
struct Entry {
    QByteArray identifier;
    // "Service::Procedure".
    QString name;
};

// The procedures above, in this order.
const std::vector<Entry>& procedures();

// The identifiers of the catalogue's procedures of one service ("NameService").
ProcedureIds identifiersOf(const QString& service);

} // namespace RPC::Catalogue
