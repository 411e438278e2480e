/*
 * Answers from the complete body by a synchronous call of the function, made on the thread that
 * collected the last bytes.
 */
#include "Wemba/HTTP/ByteArrayResponse.h"

#include "Wemba/HTTP/BodyFailure.h"

namespace HTTP {

ByteArrayResponse::ByteArrayResponse(QIODevice& body, const Handler& handler,
                                     const std::function<Triplet(const QByteArray&)>& function, QObject* parent,
                                     qint64 maximumBodySize)
    : CollectingResponse(body, handler, parent, maximumBodySize), _function(function)
{
    // Comes last because a body that is already complete calls bodyCollected from here, which
    // needs _function to be set.
    start();
}

void ByteArrayResponse::bodyCollected(const QByteArray& body)
{
    setValue(answerFailure(handler(), [&] { return _function(body); }));
}

} // namespace HTTP
