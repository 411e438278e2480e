#pragma once

#include "Wemba/HTTP/JSONRouter.h"

class ProjectDatabase;
class Pylvan;

namespace CommandServer {

// The content-store template new projects are made from, under "config":
// GET "/store_template/content" answers it (404 "Store template not found"
// when it is empty), PUT replaces it with the body's object (500 with the
// project database's refusal, "Can not set an empty content store template"
// for an empty one; 400 with the reason for one no store can be made from,
// which is not stored).
class ConfigRouter : public HTTP::JSON::Router {
public:
    explicit ConfigRouter(Pylvan& pylvan);
    explicit ConfigRouter(ProjectDatabase& projectDatabase);

private:
    qunique_ptr<HTTP::Response> getStoreTemplate(const Request& request);
    qunique_ptr<HTTP::Response> setStoreTemplate(const Request& request);

    ProjectDatabase& _projectDatabase;
};

} // namespace CommandServer
