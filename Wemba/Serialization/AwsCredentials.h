#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonValue>

class QNetworkRequest;

// The account of one S3-compatible service (access key, secret key, end point
// and the "Host" header value) and the AWS Signature Version 4 signing of its
// requests ("AWS4-HMAC-SHA256"). The stores sign with region "eu-central-1",
// service "s3" and unsigned payloads; the general routines below take any
// region, service and payload hash.
//
// A request is signed after every header to be signed has been set, in
// ascending order of lower-case names, "X-Amz-Date" among them:
//
//   request.setRawHeader("Host", credentials.host());
//   request.setRawHeader("X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD");
//   request.setRawHeader("X-Amz-Date", "20240305T140501Z");
//   request.setRawHeader("Authorization", credentials.makeAuthorizationHeader("GET", request));
//
// The signing key of a day is derived once and kept. A value is used by one
// thread at a time; copies are independent.
class AwsCredentials {
public:
    // A derived signing key and the time it was derived for.
    class Key {
    public:
        Key(QDateTime timestamp, QByteArray key);

        // The key of the current UTC day.
        static Key makeKey(const QByteArray& secretKey);
        // The key of the UTC day of the timestamp.
        static Key makeKey(const QByteArray& secretKey, const QDateTime& timestamp);

        // True while the current UTC date is the timestamp's.
        bool isValid() const;
        // Derives the key of the current UTC day.
        void refresh(const QByteArray& secretKey);

        QByteArray key() const { return _key; }
        QDateTime timestamp() const { return _timestamp; }

    private:
        QDateTime _timestamp;
        QByteArray _key;
    };

    static const QByteArray algorithm;
    // The stores' fixed choices.
    static const QByteArray signingRegion;
    static const QByteArray signingService;
    static const QByteArray unsignedPayload;

    // Throws RuntimeException "Some of the values are empty".
    AwsCredentials(const QByteArray& accessKey, const QByteArray& secretKey, const QByteArray& endPoint,
                   const QByteArray& host);
    // Reads {"access_key", "secret_key", "end_point", "host"}; throws
    // RuntimeException "Not a valid object", "Unsupported json version" (for
    // an object with "version") or "Some of the values are empty".
    explicit AwsCredentials(const QJsonValue& value);

    // True when "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_END_POINT",
    // "AWS_HOST" and "AWS_PROVIDER" are all set, even to empty values.
    static bool isEnvironmentSet();
    // Credentials from the first four of those variables.
    static AwsCredentials parseFromEnvironment();

    QByteArray endPoint() const { return _endPoint; }
    QByteArray host() const { return _host; }
    QJsonValue toJson() const;

    // The request's signature (64 lower-case hex digits) with the key of the
    // day its "X-Amz-Date" names; throws RuntimeException "X-Amz-Date header
    // is empty" without that header.
    QByteArray makeSignature(const QByteArray& method, const QNetworkRequest& request);
    // The whole "Authorization" header value.
    QByteArray makeAuthorizationHeader(const QByteArray& method, const QNetworkRequest& request);

    // The general routines. The signing key of a date ("yyyyMMdd").
    static QByteArray deriveSigningKey(const QByteArray& secretKey, const QByteArray& date,
                                       const QByteArray& region, const QByteArray& service);
    // The canonical request: method, path (each segment encoded as the
    // scheme says), query as the URL holds it, the headers in the order the
    // request holds them, their names, and the payload hash.
    static QByteArray canonicalRequest(const QByteArray& method, const QNetworkRequest& request,
                                       const QByteArray& payloadHash);
    // The lower-case header names joined by ";".
    static QByteArray signedHeaders(const QNetworkRequest& request);
    // The date ("yyyyMMdd") of the request's "X-Amz-Date"; throws
    // RuntimeException when it is missing or not a time "yyyyMMddThhmmssZ".
    static QByteArray requestDate(const QNetworkRequest& request);
    // The signature with a key derived for the request's date.
    static QByteArray signature(const QByteArray& method, const QNetworkRequest& request,
                                const QByteArray& signingKey, const QByteArray& region, const QByteArray& service,
                                const QByteArray& payloadHash);
    // The "Authorization" header value with that signature.
    static QByteArray authorization(const QByteArray& accessKey, const QByteArray& method,
                                    const QNetworkRequest& request, const QByteArray& signingKey,
                                    const QByteArray& region, const QByteArray& service,
                                    const QByteArray& payloadHash);

private:
    // The kept key, derived again when the request names another day.
    QByteArray keyFor(const QNetworkRequest& request);

    QByteArray _accessKey;
    QByteArray _secretKey;
    QByteArray _endPoint;
    QByteArray _host;
    Key _key;
};
