#pragma once

#include "Wemba/HTTP/Response.h"
#include "Wemba/Util/DelayedDestructor.h"

namespace HTTP {

// The answer to a HEAD made from the answer to the GET: same status and
// headers, a Content-Length of the GET body's size unless the GET answer
// names one itself (0 without body), and no body.
class HeadResponse : public Response {
    Q_OBJECT
public:
    // Throws HTTP::Error::Annotated 500 "Invalid response" for an empty one.
    HeadResponse(qunique_ptr<Response> response, QObject* parent);
    ~HeadResponse() override;

private slots:
    void setResponse();

private:
    qunique_ptr<Response> _response;
};

} // namespace HTTP
