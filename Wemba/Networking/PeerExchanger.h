#pragma once

#include "Wemba/Networking/ExchangeResponse.h"
#include "Wemba/Networking/FilterRequest.h"
#include "Wemba/Networking/FilterResponse.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/PeerCertificateRequest.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"

namespace PeerExchangerProcedures {
using FilteredPeers = RPC::Procedure<FilterRequest, FilterResponse, RPC::Catalogue::PeerExchanger::FilteredPeersId>;
using GetPeerCertificate =
    RPC::Procedure<PeerCertificateRequest, ExchangeResponse, RPC::Catalogue::PeerExchanger::GetPeerCertificateId>;
using UpdatePeerCertificate =
    RPC::Procedure<PeerCertificate, PeerCertificate, RPC::Catalogue::PeerExchanger::UpdatePeerCertificateId>;
} // namespace PeerExchangerProcedures

// The peer exchange: devices ask each other for the keys of the held devices
// that a peer filter matches, for the certificates of named devices, and push
// each certificate they store. A device serves it when its certificate
// publishes all three procedures.
class PeerExchanger
    : public RPC::Service<PeerExchangerProcedures::FilteredPeers, PeerExchangerProcedures::GetPeerCertificate,
                          PeerExchangerProcedures::UpdatePeerCertificate> {
public:
    using FilteredPeers = PeerExchangerProcedures::FilteredPeers;
    using GetPeerCertificate = PeerExchangerProcedures::GetPeerCertificate;
    using UpdatePeerCertificate = PeerExchangerProcedures::UpdatePeerCertificate;
};
