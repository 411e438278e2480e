#pragma once

#include "Pylvan/Access/InvitationReply.h"
#include "Pylvan/Access/InvitationReplyResponse.h"
#include "Pylvan/Access/PushInvitationRequest.h"
#include "Pylvan/Identity/GetAvatarRequest.h"
#include "Pylvan/Identity/GetAvatarResponse.h"
#include "Pylvan/Identity/GetIdentityRequest.h"
#include "Pylvan/Identity/GetIdentityResponse.h"
#include "Pylvan/Identity/IdentityUpdatedEvent.h"
#include "Pylvan/Model/DeltaIterator.h"
#include "Pylvan/Model/DeltaIteratorResult.h"
#include "Pylvan/Model/DeltaSizeRequest.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Model/HeadStateRequest.h"
#include "Pylvan/Model/VersionDeltaSize.h"
#include "Pylvan/Sync/EstimateDifferenceRequest.h"
#include "Pylvan/Sync/EstimateDifferenceResult.h"
#include "Pylvan/Sync/GetValueRequest.h"
#include "Pylvan/Sync/GetValuesRequest.h"
#include "Pylvan/Sync/GetValuesResult.h"
#include "Pylvan/Sync/ListKeysByPrefixRequest.h"
#include "Pylvan/Sync/ListKeysRequest.h"
#include "Pylvan/Sync/ListKeysResult.h"
#include "Pylvan/Sync/ProveUuidRequest.h"
#include "Pylvan/Sync/ProveUuidResponse.h"
#include "Wemba/Model/PylvanNone.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The procedures that devices call on each other to keep projects in step,
// with their request and response types. Requests and responses are records
// in Bix without type identifier; PushProjectInvitation takes a JSON object
// and answers nothing, GetValue takes a GetValueRequest tuple and answers the
// stored value's bytes. A caller sends with RPC::Hub::send:
//
//   hub.send<SynchronizationService::GetHeadState>(peer, HeadStateRequest(hash));
//
// and tests first whether the peer offers the service:
//
//   hub.peerImplements(peer, SynchronizationService::name(), SynchronizationService::identifiers());
namespace SynchronizationProcedures {
namespace Id = RPC::Catalogue::SynchronizationService;
namespace Id2 = RPC::Catalogue::SynchronizationService2;

using ProveUuid = RPC::Procedure<ProveUuidRequest, ProveUuidResponse, Id::ProveUuidId>;
using PushInvitation = RPC::Procedure<PushInvitationRequest, PylvanNone, Id::PushInvitationId>;
using PushInvitationReply = RPC::Procedure<InvitationReply, InvitationReplyResponse, Id::PushInvitationReplyId>;
using GetHeadState = RPC::Procedure<HeadStateRequest, HeadState, Id::GetHeadStateId>;
using ListKeys = RPC::Procedure<ListKeysRequest, ListKeysResult, Id::ListKeysId>;
using GetValues = RPC::Procedure<GetValuesRequest, GetValuesResult, Id::GetValuesId>;
using EstimateDifference = RPC::Procedure<EstimateDifferenceRequest, EstimateDifferenceResult,
                                          Id::EstimateDifferenceId>;
using ListKeysByPrefix = RPC::Procedure<ListKeysByPrefixRequest, ListKeysResult, Id::ListKeysByPrefixId>;
using GetDeltaSize = RPC::Procedure<DeltaSizeRequest, VersionDeltaSize, Id::GetDeltaSizeId>;
using DeltaIterate = RPC::Procedure<DeltaIterator, DeltaIteratorResult, Id::DeltaIterateId>;
using HeadUpdated = RPC::Procedure<HeadState, PylvanNone, Id::HeadUpdatedId>;
using GetIdentity = RPC::Procedure<GetIdentityRequest, GetIdentityResponse, Id::GetIdentityId>;
using IdentityUpdated = RPC::Procedure<IdentityUpdatedEvent, PylvanNone, Id::IdentityUpdatedId>;
using GetAvatar = RPC::Procedure<GetAvatarRequest, GetAvatarResponse, Id::GetAvatarId>;

using PushProjectInvitation = RPC::Catalogue::SynchronizationService2::PushProjectInvitation;
using GetValue = RPC::Procedure<GetValueRequest, QByteArray, Id2::GetValueId>;

// The fourteen procedures of "SynchronizationService", in declaration order.
using Service = RPC::Service<ProveUuid, PushInvitation, PushInvitationReply, GetHeadState, ListKeys, GetValues,
                             EstimateDifference, ListKeysByPrefix, GetDeltaSize, DeltaIterate, HeadUpdated,
                             GetIdentity, IdentityUpdated, GetAvatar>;
// The same fourteen, then PushProjectInvitation and GetValue.
using Service2 = RPC::Service<ProveUuid, PushInvitation, PushInvitationReply, GetHeadState, ListKeys, GetValues,
                              EstimateDifference, ListKeysByPrefix, GetDeltaSize, DeltaIterate, HeadUpdated,
                              GetIdentity, IdentityUpdated, GetAvatar, PushProjectInvitation, GetValue>;
} // namespace SynchronizationProcedures

// "SynchronizationService": the fourteen procedures every synchronizing
// device serves. Its name is that of its first procedure's service.
class SynchronizationService : public SynchronizationProcedures::Service {
public:
    using ProveUuid = SynchronizationProcedures::ProveUuid;
    using PushInvitation = SynchronizationProcedures::PushInvitation;
    using PushInvitationReply = SynchronizationProcedures::PushInvitationReply;
    using GetHeadState = SynchronizationProcedures::GetHeadState;
    using ListKeys = SynchronizationProcedures::ListKeys;
    using GetValues = SynchronizationProcedures::GetValues;
    using EstimateDifference = SynchronizationProcedures::EstimateDifference;
    using ListKeysByPrefix = SynchronizationProcedures::ListKeysByPrefix;
    using GetDeltaSize = SynchronizationProcedures::GetDeltaSize;
    using DeltaIterate = SynchronizationProcedures::DeltaIterate;
    using HeadUpdated = SynchronizationProcedures::HeadUpdated;
    using GetIdentity = SynchronizationProcedures::GetIdentity;
    using IdentityUpdated = SynchronizationProcedures::IdentityUpdated;
    using GetAvatar = SynchronizationProcedures::GetAvatar;
};
