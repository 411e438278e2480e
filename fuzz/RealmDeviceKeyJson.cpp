// Reads the input as the JSON object of a realm device key. Reading either
// throws RuntimeException "Invalid size byte array for public key" (exactly
// when "peer_key" does not decode to 32 bytes) or gives a key whose JSON
// form reads back equal. Verifying it against a fixed user key throws "V1
// Format, verification not supported" exactly for a key without a user
// signature, and is true only for a key that user signed.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes device keys to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Realm/DeviceKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QDir>
#include <QJsonDocument>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

const PrivateKey& userKey()
{
    static const PrivateKey key = fixedKey('\x55');
    return key;
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    auto write = [&](const char* name, const QJsonObject& json) {
        FuzzFiles::writeFile(dir.filePath(QString::fromLatin1(name)), QJsonDocument(json).toJson(QJsonDocument::Compact));
    };
    const Realm::DeviceKey signedKey(fixedKey('\x21'), userKey());
    write("signed", signedKey.toJson());
    write("other-user", Realm::DeviceKey(fixedKey('\x21'), fixedKey('\x56')).toJson());
    write("older-form", QJsonObject{{"peer_key", fixedKey('\x22').publicKey().encodeBase64()}});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (!document.isObject())
        return 0;
    const QJsonObject json = document.object();
    std::optional<Realm::DeviceKey> key;
    try {
        key = Realm::DeviceKey::fromJson(json);
    } catch (const RuntimeException& e) {
        check(e.message() == QLatin1String("Invalid size byte array for public key"), "an unexpected refusal");
        check(fromBase64Url(json.value(QStringLiteral("peer_key")).toString()).size() != 32,
              "a 32-byte peer key was refused");
        return 0;
    }
    check(key->peerKey().encode().size() == 32, "read without a 32-byte peer key");
    const QJsonObject written = key->toJson();
    check(written.size() == 3, "the JSON form has other than three keys");
    check(Realm::DeviceKey::fromJson(written) == *key, "the JSON form does not read back");
    check(Realm::qHash(Realm::DeviceKey(written), 7) == Realm::qHash(*key, 7), "equal keys hash differently");

    try {
        const bool verified = key->verify(userKey().publicKey());
        check(!key->userSignature().isEmpty(), "verified a key without a user signature");
        if (verified)
            check(key->userSignature() == userKey().signDetached(key->peerKey().encode()),
                  "verified a key the user did not sign");
    } catch (const RuntimeException& e) {
        check(e.message() == QLatin1String("V1 Format, verification not supported"), "an unexpected verify failure");
        check(key->userSignature().isEmpty(), "refused to verify a key with a user signature");
    }
    return 0;
}
