#pragma once

#include "Wemba/HTTP/JSONRouter.h"

class IdentityDatabase;

namespace CommandServer {

// The user identities the device knows, under "identity":
//   GET ""      the base64url uuids of every identity, in no particular order
//   GET "/:key" {"name", "description", "email"} of the identity with that
//               base64url uuid; empty strings for a key that names none or
//               does not decode
class IdentityRouter : public HTTP::JSON::Router {
public:
    explicit IdentityRouter(IdentityDatabase& identities);

private:
    qunique_ptr<HTTP::Response> getIdentities(const Request& request);
    qunique_ptr<HTTP::Response> getIdentityInfo(const Request& request);

    IdentityDatabase& _identities;
};

} // namespace CommandServer
