#pragma once

#include "Wemba/HTTP/JSONRouter.h"

#include <QString>

class Pylvan;

namespace CommandServer {

// The command API's root: GET "" (the device summary: own name, public key,
// project count, data directory, version and build), GET "/info" (the own
// identity's name, description and e-mail address) and PUT "/info" (sets
// those of them that are strings, signs the identity anew and stores it;
// 500 "Failed to update info" when the identity database refuses it).
// Mounted under the empty segment, it also answers, 404, every first
// segment no other router is mounted under.
class SelfRouter : public HTTP::JSON::Router {
public:
    explicit SelfRouter(Pylvan& pylvan);

private:
    qunique_ptr<HTTP::Response> getMetaInfo(const Request& request);
    qunique_ptr<HTTP::Response> getInfo(const Request& request);
    qunique_ptr<HTTP::Response> updateInfo(const Request& request);

    Pylvan& _pylvan;
    // The summary's members that stay as they are while the process runs,
    // formatted once (the build time's parse and local-time conversion
    // cost more than the rest of the answer).
    QString _dataDir;
    QString _version;
    QString _pylvanGitHash;
    QString _wembaGitHash;
    QString _compileTimestamp;
};

} // namespace CommandServer
