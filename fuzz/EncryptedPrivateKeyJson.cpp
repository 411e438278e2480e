// Reads arbitrary bytes as the JSON form of a passphrase-sealed private key,
// as a realm hands one over, and opens it with a fixed key in place of the
// passphrase derivation (which would cost 128 MiB per input). Reading
// throws only "Invalid size byte array for public key" and then only without
// a 32-byte "public_key"; what reads writes back to JSON that reads as the
// same value. Opening throws only "Invalid size for private key" or
// "Decrypted private key does not match the public key", and a key it
// returns is the key of the value's public key.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes sealed keys to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Identity/EncryptedPrivateKey.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Util/Utilities.h"

#include <QDir>
#include <QJsonDocument>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

const SymmetricKey& openingKey()
{
    static const SymmetricKey key(QByteArray(32, '\x5a'));
    return key;
}

void checkInput(const QByteArray& input)
{
    const QJsonDocument document = QJsonDocument::fromJson(input);
    if (!document.isObject())
        return;
    const QJsonObject json = document.object();
    std::optional<EncryptedPrivateKey> read;
    try {
        read = EncryptedPrivateKey::fromJson(json);
    } catch (const Exception& e) {
        check(e.message() == QLatin1String("Invalid size byte array for public key"), "an unexpected read refusal");
        check(fromBase64Url(json.value(QStringLiteral("public_key")).toString()).size() != 32,
              "a 32-byte public key was refused");
        return;
    }
    check(read->publicKey().encode().size() == 32, "read without a 32-byte public key");
    const QJsonObject written = read->toJson();
    check(written.size() == 3, "the JSON form has other than three keys");
    check(EncryptedPrivateKey::fromJson(written) == *read, "the JSON form does not read back");

    try {
        const PrivateKey opened = read->open(openingKey());
        check(opened.publicKey() == read->publicKey(), "opened a key that is not the public key's");
    } catch (const Exception& e) {
        check(e.message() == QLatin1String("Invalid size for private key")
                  || e.message() == QLatin1String("Decrypted private key does not match the public key"),
              "an unexpected opening refusal");
    }
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    const PrivateKey key = fixedKey('\x21');
    const QByteArray salt(16, '\x01');
    auto write = [&](const char* name, const QJsonObject& json) {
        FuzzFiles::writeFile(dir.filePath(QString::fromLatin1(name)), QJsonDocument(json).toJson());
    };
    write("opens", EncryptedPrivateKey(openingKey().encrypt(key.key().toQByteArray()), salt, key.publicKey()).toJson());
    write("other-public-key",
          EncryptedPrivateKey(openingKey().encrypt(key.key().toQByteArray()), salt, fixedKey('\x22').publicKey())
              .toJson());
    QJsonObject noKey = EncryptedPrivateKey(QByteArray(), salt, key.publicKey()).toJson();
    noKey.remove(QStringLiteral("encrypted_private_key"));
    write("no-sealed-key", noKey);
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
