#pragma once

#include "Wemba/HTTP/JSONRouter.h"

class StoragePolicy;

namespace CommandServer {

// The bytes the registered stores use, under "storagepolicy":
//   GET "/storage" {"storage_used": the decimal number as a string}
class StoragePolicyRouter : public HTTP::JSON::Router {
public:
    explicit StoragePolicyRouter(StoragePolicy& policy);

private:
    qunique_ptr<HTTP::Response> getStorageUsed(const Request& request);

    StoragePolicy& _policy;
};

} // namespace CommandServer
