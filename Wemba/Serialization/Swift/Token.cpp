/*
 * Refuses an empty token or storage URL at construction, so reply parsers can pass missing values
 * on as empty text.
 */
#include "Wemba/Serialization/Swift/Token.h"

#include "Wemba/Logging/RuntimeException.h"

namespace Swift {

Token::Token(const QByteArray& token, const QString& storageUrl) : _token(token), _storageUrl(storageUrl)
{
    if (_token.isEmpty())
        throw RuntimeException("Can not create Token with empty token", {}, HERE);
    if (_storageUrl.isEmpty())
        throw RuntimeException("Can not create Token with empty storage URL", {}, HERE);
}

} // namespace Swift
