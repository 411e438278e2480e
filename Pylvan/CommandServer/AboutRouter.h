#pragma once

#include "Wemba/HTTP/JSONRouter.h"

namespace CommandServer {

// GET "" under "about": the build as {"version", "pylvan_git_hash",
// "wemba_git_hash", "compile_timestamp"}.
class AboutRouter : public HTTP::JSON::Router {
public:
    AboutRouter();

private:
    qunique_ptr<HTTP::Response> getAboutInfo(const Request& request);
};

} // namespace CommandServer
