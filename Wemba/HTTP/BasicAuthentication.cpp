/*
 * Checks the Basic credentials of a request before the inner handler sees it. The constructor
 * keeps the configured user name and password as keyed digests, and matches puts the received ones
 * through the same digest to compare them. handle asks the throttle for admission first, then
 * checks the credentials, then reports the outcome back to the throttle, which decides how long a
 * refusal is held.
 */
#include "Wemba/HTTP/BasicAuthentication.h"

#include "Wemba/HTTP/Request.h"

#include <QTimer>

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace HTTP {

BasicAuthentication::BasicAuthentication(const std::pair<QString, QString>& credentials, QString realm,
                                         std::unique_ptr<Handler> handler,
                                         const std::list<Header::BasicAuthorizationValue>& headers)
    : BasicAuthentication(credentials.first, credentials.second, std::move(realm), std::move(handler), headers)
{
}

BasicAuthentication::BasicAuthentication(const QString& user, const QString& password, QString realm,
                                         std::unique_ptr<Handler> handler,
                                         const std::list<Header::BasicAuthorizationValue>& headers)
    : Middleware(std::move(handler)),
      _realm(std::move(realm)),
      _headers(headers),
      _throttle(std::make_unique<LoginThrottle>(QStringLiteral("HTTP server")))
{
    // Has to come before the random key and the digests. sodium_init returns 1 when the library is
    // already initialised, so only a negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    _key.resize(crypto_generichash_KEYBYTES);
    // The key must be filled before the two digests below, because digest reads it. It is drawn
    // anew for each object, so digests of two instances cannot be compared with each other.
    randombytes_buf(_key.data(), static_cast<size_t>(_key.size()));
    _userDigest = digest(user.toUtf8());
    _passwordDigest = digest(password.toUtf8());
}

BasicAuthentication::~BasicAuthentication() = default;

void BasicAuthentication::limitFailures(const QString& service, LoginThrottle::Limits limits,
                                        LoginThrottle::Clock clock)
{
    // Answers already held still go out after the swap: their timers belong to the responses, not
    // to the throttle.
    _throttle = std::make_unique<LoginThrottle>(service, limits, std::move(clock));
}

QByteArray BasicAuthentication::digest(const QByteArray& bytes) const
{
    // The fixed output length lets matches compare digests without first comparing the lengths of
    // the inputs.
    QByteArray out(crypto_generichash_BYTES, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), static_cast<size_t>(out.size()),
                       reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<size_t>(bytes.size()),
                       reinterpret_cast<const unsigned char*>(_key.constData()), static_cast<size_t>(_key.size()));
    return out;
}

bool BasicAuthentication::matches(const QByteArray& value) const
{
    // Split as the header's decoding does (no colon: all of it is the
    // password), but the bytes are kept whole.
    const QByteArray decoded = QByteArray::fromBase64(value.mid(6));
    // Only the first colon splits, so a password may contain more of them: "a:b:c" gives the user
    // a and the password b:c.
    const int colon = decoded.indexOf(':');
    const QByteArray user = colon < 0 ? QByteArray() : decoded.left(colon);
    const QByteArray password = colon < 0 ? decoded : decoded.mid(colon + 1);
    const QByteArray userDigest = digest(user);
    const QByteArray passwordDigest = digest(password);
    // Both compared, whatever the first gives.
    const int userDiffers = sodium_memcmp(userDigest.constData(), _userDigest.constData(),
                                          static_cast<size_t>(userDigest.size()));
    const int passwordDiffers = sodium_memcmp(passwordDigest.constData(), _passwordDigest.constData(),
                                              static_cast<size_t>(passwordDigest.size()));
    // sodium_memcmp gives 0 for equal and -1 otherwise, so the bitwise or is 0 only when both
    // parts match.
    return (userDiffers | passwordDiffers) == 0;
}

qunique_ptr<Response> BasicAuthentication::handle(const Request& request)
{
    for (const Header::BasicAuthorizationValue& kind : _headers) {
        const auto it = request.headers().find(kind.key());
        if (it == request.headers().end() || !Header::BasicAuthorizationValue::isApplicable(it->second))
            continue;
        const LoginThrottle::Admission admission = _throttle->admit(request.remote());
        if (!admission.check) {
            // Rounded up to whole seconds, so that a client which obeys does not come back early:
            // 1000 ms gives 1, 1001 ms gives 2. The lower bound turns 0 into 1.
            const qint64 seconds = std::max<qint64>(1, (admission.retryAfterMs + 999) / 1000);
            throw Status::TooManyRequests(admission.flood
                                              ? QStringLiteral("Too many failed logins from all addresses")
                                              : QStringLiteral("Too many failed logins from this address"),
                                          {{"Retry-After", QByteArray::number(seconds)}});
        }
        if (matches(it->second)) {
            // Reported before the request goes on, so an exception from the inner handler cannot
            // lose the successful login.
            _throttle->succeeded(request.remote());
            return redispatch(request);
        }
        const qint64 hold = _throttle->failed(request.remote());
        if (hold <= 0)
            throw Status::Forbidden;
        // The same answer, later. When the connection goes first, the
        // response goes with it and the timer with the response.
        auto response = make_qunique<Response>(nullptr);
        Response* const pending = response.get();
        // The answer is rendered now and captured by value, so the timer's function needs nothing
        // of this handler when it runs.
        QTimer::singleShot(static_cast<int>(hold), pending,
                           [pending, answer = handleError(Status::Forbidden)] { pending->setValue(answer); });
        return response;
    }
    // Reached when none of the header kinds carried a Basic value. The throttle was not asked or
    // told, so a request without credentials does not count as a failed login.
    throw Error::Unauthorized(_realm);
}

} // namespace HTTP
