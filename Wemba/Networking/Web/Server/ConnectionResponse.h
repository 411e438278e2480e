#pragma once

#include "Wemba/HTTP/Response.h"

#include <QByteArray>
#include <QIODevice>

namespace Web {
namespace Server {

class State;

// One request of a tunnel session, held until the session answers it. It
// reads the request body as it arrives. Destroyed unanswered while its HTTP
// connection still owns it, it answers 204 No Content.
class ConnectionResponse : public HTTP::Response {
    Q_OBJECT
public:
    enum Phase : int {
        Reading = 0,
        Read = 1,
        Answered = 2,
    };

    // The body device must outlive the response's reading. A body larger
    // than any sealed message is answered 413 at once and never read.
    ConnectionResponse(QIODevice& body, State* state);
    ~ConnectionResponse() override;

    int phase() const { return _phase; }
    const QByteArray& buffer() const { return _buffer; }
    // Answers 200 with the sealed body and counts its bytes as sent.
    void answer(const QByteArray& sealed);

signals:
    void doneReading(Web::Server::ConnectionResponse* request, const QByteArray& body) const;
    void receivedBytes(quint64 bytes);
    void sentBytes(quint64 bytes);

public slots:
    void onDataAvailable();

private:
    QIODevice& _body;
    QByteArray _buffer;
    int _phase = Reading;
};

} // namespace Server
} // namespace Web
