// Quick share: a device serves one shared file of a project to a web
// browser through the local web-share site, which asks a peer that holds the
// project for the file's metadata and then its bytes, range by range.
//
// - The records of "QuickShareService": QuickShareFileMetadataRequest and
//   QuickShareFileMetadataResponse, QuickShareFileDataRequest and
//   QuickShareFileDataResponse, each answer with a QuickShareStatusCode.
// - QuickShareService: its two procedures. A requester asks whether a peer
//   offers the service, then sends:
//     hub.peerImplements(peer, QuickShareService::name(), QuickShareService::identifiers());
//     QFuture<QuickShareFileMetadataResponse> answer =
//         hub.send<QuickShareService::GetFileMetadata>(peer, QuickShareFileMetadataRequest(ticket, etag, {}));
//   A request that cannot be decoded, or a handler that throws, is answered
//   with an RPC error, not with a status.
#pragma once

#include "Pylvan/WebShare/QuickShareFileDataRequest.h"
#include "Pylvan/WebShare/QuickShareFileDataResponse.h"
#include "Pylvan/WebShare/QuickShareFileMetadataRequest.h"
#include "Pylvan/WebShare/QuickShareFileMetadataResponse.h"
#include "Pylvan/WebShare/QuickShareStatusCode.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"

namespace QuickShareProcedures {
namespace Id = RPC::Catalogue::QuickShareService;

using GetFileMetadata =
    RPC::Procedure<QuickShareFileMetadataRequest, QuickShareFileMetadataResponse, Id::GetFileMetadataId>;
using GetFileData = RPC::Procedure<QuickShareFileDataRequest, QuickShareFileDataResponse, Id::GetFileDataId>;

using Service = RPC::Service<GetFileMetadata, GetFileData>;
} // namespace QuickShareProcedures

// "QuickShareService": "QuickShareService::GetFileMetadata" and
// "QuickShareService::GetFileData".
class QuickShareService : public QuickShareProcedures::Service {
public:
    using GetFileMetadata = QuickShareProcedures::GetFileMetadata;
    using GetFileData = QuickShareProcedures::GetFileData;
};
