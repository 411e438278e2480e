// S3 request signatures per second, each next to its anchor in the same run:
// - AwsSignStoreRequest: the "Authorization" header of a store's listing
//   request (canonical request, its SHA-256, string to sign, HMAC-SHA256 with
//   the day's cached key, header text);
// - OpenSslHmacChain: OpenSSL's SHA-256 of an input as long as that canonical
//   request, then HMAC-SHA256 with a 32-byte key over an input as long as the
//   string to sign: the bare hash chain of the same lengths;
// - AwsDeriveSigningKey: the four HMAC-SHA256 steps of a day's key (done once
//   a day per credentials object), next to OpenSslHmacFour, four OpenSSL
//   HMAC-SHA256 calls of the same lengths.
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/AwsCredentials.h"

#include <benchmark/benchmark.h>

#include <QNetworkRequest>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

const bool initialised = [] {
    Cryptography::init();
    return true;
}();

const QByteArray secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

QNetworkRequest listingRequest()
{
    QNetworkRequest request(QUrl::fromEncoded(
        "http://127.0.0.1:8080/bucket.example?list-type=2&max-keys=100&prefix=p%2F&start-after=p%2F"));
    request.setRawHeader("Host", "127.0.0.1:8080");
    request.setRawHeader("X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD");
    request.setRawHeader("X-Amz-Date", "20240305T140501Z");
    return request;
}

void AwsSignStoreRequest(benchmark::State& state)
{
    AwsCredentials credentials("AKIDEXAMPLE", secret, "http://127.0.0.1:8080", "127.0.0.1:8080");
    const QNetworkRequest request = listingRequest();
    benchmark::DoNotOptimize(credentials.makeAuthorizationHeader("GET", request));
    for (auto _ : state)
        benchmark::DoNotOptimize(credentials.makeAuthorizationHeader("GET", request));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AwsSignStoreRequest);

void OpenSslHmacChain(benchmark::State& state)
{
    const QNetworkRequest request = listingRequest();
    const QByteArray canonical = AwsCredentials::canonicalRequest("GET", request, AwsCredentials::unsignedPayload);
    // "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + 64 hex digits.
    const QByteArray stringToSign(17 + 16 + 1 + 37 + 1 + 64, 'x');
    const QByteArray key(32, 'k');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    for (auto _ : state) {
        SHA256(reinterpret_cast<const unsigned char*>(canonical.constData()), size_t(canonical.size()), digest);
        benchmark::DoNotOptimize(digest);
        HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char*>(stringToSign.constData()),
             size_t(stringToSign.size()), mac, &macLength);
        benchmark::DoNotOptimize(mac);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenSslHmacChain);

void AwsDeriveSigningKey(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(AwsCredentials::deriveSigningKey(secret, "20240305", "eu-central-1", "s3"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AwsDeriveSigningKey);

void OpenSslHmacFour(benchmark::State& state)
{
    const QByteArray first = "AWS4" + secret;
    const QByteArray key(32, 'k');
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    const auto step = [&](const QByteArray& k, const char* message) {
        HMAC(EVP_sha256(), k.constData(), k.size(), reinterpret_cast<const unsigned char*>(message), strlen(message),
             mac, &macLength);
        benchmark::DoNotOptimize(mac);
    };
    for (auto _ : state) {
        step(first, "20240305");
        step(key, "eu-central-1");
        step(key, "s3");
        step(key, "aws4_request");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenSslHmacFour);

} // namespace
