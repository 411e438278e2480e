// Reads arbitrary bytes as a name server's answer, as the RPC layer hands it
// over (Bix without type identifier) and as a document (with it), and checks
// it against a fixed set of trusted name-server keys. Nothing may throw. An
// answer that decodes writes back to the same record and bytes; it verifies
// only under the key that signed it.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes answers signed by the trusted keys and
// by an untrusted one to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Networking/NameResponse.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/SerializationException.h"

#include <QDir>

#include <sodium.h>

namespace {

using FuzzSupport::check;

// Key pairs made from fixed seeds, so that seeds written in one run verify in the next.
PrivateKey fixedKey(char seedByte)
{
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), static_cast<unsigned char>(seedByte));
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(publicKey, secretKey, seed);
    return PrivateKey(ByteArray(QByteArray(reinterpret_cast<const char*>(secretKey), int(sizeof secretKey))));
}

const std::vector<PrivateKey>& trustedKeys()
{
    static const std::vector<PrivateKey> keys{fixedKey('\x01'), fixedKey('\x02')};
    return keys;
}

const Set<PublicKey>& trusted()
{
    static const Set<PublicKey> set{trustedKeys()[0].publicKey(), trustedKeys()[1].publicKey()};
    return set;
}

const PrivateKey& untrustedKey()
{
    static const PrivateKey key = fixedKey('\x03');
    return key;
}

void checkResponse(const NameResponse& response, bool withTypeIdentifier)
{
    const bool valid = response.isValid(trusted());
    int verifying = 0;
    for (const PublicKey& key : trusted())
        verifying += response.isValid({key}) ? 1 : 0;
    check(valid == (verifying > 0), "the set verdict differs from the single keys'");
    check(verifying <= 1, "an answer verifies under two keys");
    check(!response.isValid({}), "an answer verifies under no key");
    check(!response.isValid({untrustedKey().publicKey()}) || !valid, "an answer verifies under an untrusted key too");

    const QByteArray written = ModelToBix::convert(response, withTypeIdentifier);
    const ModelObject again = ModelFromBix::read(NameResponse::objectInfo(), written, withTypeIdentifier);
    check(again.constData()->typeId() == NameResponse::Type, "a written answer does not read");
    const NameResponse back(static_cast<const NameResponse::Data*>(again.constData().get()));
    check(back == response, "round trip changed the answer");
    check(ModelToBix::convert(back, withTypeIdentifier) == written, "round trip changed the bytes");
    check(back.isValid(trusted()) == valid, "round trip changed the verdict");

    if (valid) {
        NameResponse moved = response;
        moved.body(NameResponseBody(response.body()).address(response.body().address() + QLatin1Char('x')));
        check(!moved.isValid(trusted()), "a changed address still verifies");
    }
}

void checkInput(const QByteArray& input)
{
    try {
        checkResponse(RPC::Payload<NameResponse>::decode(input), false);
    } catch (const Serialization::Exception&) {
    }
    const ModelObject record = ModelFromBix::read(NameResponse::objectInfo(), input, true);
    if (record.constData()->typeId() == NameResponse::Type)
        checkResponse(NameResponse(static_cast<const NameResponse::Data*>(record.constData().get())), true);
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    int n = 0;
    auto write = [&](const NameResponse& response) {
        FuzzFiles::writeFile(dir.filePath(QStringLiteral("payload%1").arg(n)), RPC::Payload<NameResponse>::encode(response));
        FuzzFiles::writeFile(dir.filePath(QStringLiteral("document%1").arg(n)), ModelToBix::convert(response, true));
        ++n;
    };
    write(NameResponse::create(QUrl(QStringLiteral("tcp://192.0.2.1:4000")), trustedKeys()[0]));
    write(NameResponse::create(QUrl(QStringLiteral("udp://192.0.2.1:4000/198.51.100.7:5000")), trustedKeys()[1]));
    write(NameResponse::create(QUrl(QStringLiteral("http://[2001:db8::1]:8080/")), untrustedKey()));
    const NameResponseBody body(QStringLiteral("tls://example.org:443"),
                                {NameExtension(QStringLiteral("n"), QByteArray("v"), 1)});
    write(NameResponse(body, trustedKeys()[0].sign(NameResponse::signedBytes(body)).toQByteArray()));
    write(NameResponse());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkInput(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
