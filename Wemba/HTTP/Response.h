#pragma once

#include "Wemba/HTTP/Headers.h"
#include "Wemba/HTTP/Status.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QByteArray>
#include <QIODevice>
#include <QObject>

namespace HTTP {

// A handler's answer: status, headers and body device. It may become ready
// after the handler returns; every setValue emits ready(). Body devices are
// deleted later, never at once, so one in the middle of a signal survives.
class Response : public QObject {
    Q_OBJECT
public:
    // A plain result computed in one piece.
    class Triplet {
    public:
        // Not ready (status -1): what a future holds before its result.
        Triplet() : status(-1) {}
        Triplet(Status status, Headers headers, QByteArray body)
            : status(status), headers(std::move(headers)), body(std::move(body))
        {
        }

        Status status;
        Headers headers;
        QByteArray body;
    };

    // Pending: status -1, no headers, no body.
    explicit Response(QObject* parent = nullptr);
    // Ready at once. A device without parent becomes the response's child.
    Response(const Status& status, const Headers& headers, qunique_ptr<QIODevice> body, QObject* parent = nullptr);
    // Ready at once, the body a read-only buffer holding a copy of the bytes.
    Response(const Status& status, const Headers& headers, const QByteArray& body, QObject* parent = nullptr);
    explicit Response(const Triplet& triplet, QObject* parent = nullptr);
    ~Response() override;

    // Each sets status, headers and body, deletes the old body later and
    // emits ready(). A null device leaves the response without body.
    void setValue(const Status& status, const Headers& headers, qunique_ptr<QIODevice> body);
    void setValue(const Status& status, const Headers& headers, const QByteArray& body);
    void setValue(const Triplet& triplet);

    Status status() const { return _status; }
    const Headers& headers() const { return _headers; }
    bool hasBody() const { return _body != nullptr; }
    bool isReady() const { return _status.code() != -1; }
    // Throws RuntimeException "Response body isn't ready yet" without body.
    QIODevice& body() const;
    // Lets go of the body: a buffer this response made of bytes (it emits
    // nothing) is deleted at once, any other device later. For an owner about
    // to delete the response outside its signals.
    void discardBody();

signals:
    void ready();
    // The response cannot be completed or its body cannot be delivered.
    void error();

private:
    void assign(const Status& status, const Headers& headers, qunique_ptr<QIODevice> body, bool ownBuffer);
    qunique_ptr<QIODevice> bufferOf(const QByteArray& bytes);
    void releaseBody();

    Status _status;
    Headers _headers;
    qunique_ptr<QIODevice> _body;
    // The body is a buffer made by bufferOf.
    bool _ownBuffer = false;
};

} // namespace HTTP
