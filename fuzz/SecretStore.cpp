// Feeds the secret store's files to its readers: the checksummed-file decoder,
// the store's metadata files "current" and "next" and the value file they
// name, and the start-up step that reads the device key from them.
//
// Parts: flags, "current", "next", the value file. Flags (first byte of the
// first part): 1 "current" exists, 2 "next" exists, 4 the value file exists,
// 8 the three contents are wrapped as checksummed files (so that the readers
// behind the checksum are reached). Values are read without a password: a
// password runs the deliberately slow key derivation on every input.
//
// Reads may fail with RuntimeException (or ConfigurationException at start-up);
// nothing else may happen, and start-up must never generate a new device key
// while a metadata file existed.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the store itself to dir
// and exits.
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/ChecksummedFile.h"
#include "Pylvan/SecretStore.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Pylvan/Startup.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QFileInfo>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace {

enum Flags { hasCurrent = 1, hasNext = 2, hasValue = 4, wrapped = 8 };

const QString generatedMessage = QStringLiteral("Generated and stored a new private key.");

void checksummedFile(const QByteArray& bytes)
{
    try {
        const QByteArray content = ChecksummedFile::decode(bytes);
        if (ChecksummedFile::decode(ChecksummedFile::encode(content)) != content)
            std::abort();
    } catch (const RuntimeException&) {
    }
}

// The key id a metadata file names, when it is long enough to name one.
QByteArray keyIdOf(const QByteArray& file)
{
    try {
        const QByteArray content = ChecksummedFile::decode(file);
        if (content.size() >= 33)
            return content.mid(1, 32);
    } catch (const RuntimeException&) {
    }
    return {};
}

void readStore(const QString& directory)
{
    SecureStorePlaintext values(directory);
    SecretStore store(directory, values);
    try {
        if (!store.hasSecret())
            return;
        store.getKeySalt();
        store.getKeySaltValue();
        store.needsPassword();
        store.getSecret(QString());
    } catch (const RuntimeException&) {
    }
}

void startUp(const QString& dataDirectory, bool metadataExisted)
{
    FuzzFiles::DiscardingLog& log = FuzzFiles::quietLog();
    log.seen = false;
    log.watchedText = generatedMessage;
    const std::unique_ptr<Settings> settings = Settings::fromMap({});
    try {
        Startup::getPrivateKey(QDir(dataDirectory), *settings);
    } catch (const Exception&) {
    }
    log.watchedText.clear();
    if (log.seen && metadataExisted) {
        fprintf(stderr, "A new device key was generated over an existing secret store\n");
        std::abort();
    }
}

void writeSeeds(const QString& directory)
{
    int seed = 0;
    for (const QString& password : {QString(), QStringLiteral("password")}) {
        const QString path = FuzzFiles::freshDirectory(QStringLiteral("seed"));
        SecureStorePlaintext values(path);
        SecretStore store(path, values);
        if (!store.storeSecret(QByteArray(64, '\x42'), password))
            std::abort();
        const QByteArray current = FuzzFiles::readFile(QDir(path).filePath(QStringLiteral("current")));
        const QByteArray value = FuzzFiles::readFile(values.keyPath(keyIdOf(current)));
        const char flags = char(hasCurrent | hasValue);
        // The raw files, the same as "next", and the unwrapped contents.
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("store-%1").arg(++seed)),
                             FuzzFiles::join({QByteArray(1, flags), current, QByteArray(), value}));
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("store-%1").arg(++seed)),
                             FuzzFiles::join({QByteArray(1, char(flags ^ hasCurrent ^ hasNext)), QByteArray(), current, value}));
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("store-%1").arg(++seed)),
                             FuzzFiles::join({QByteArray(1, char(flags | wrapped)), ChecksummedFile::decode(current),
                                              QByteArray(), ChecksummedFile::decode(value)}));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QList<QByteArray> parts = FuzzFiles::split(data, size, 4);
    while (parts.size() < 4)
        parts.append(QByteArray());
    const int flags = parts.at(0).isEmpty() ? 0 : static_cast<unsigned char>(parts.at(0).at(0));
    for (int i = 1; i < 4; ++i) {
        checksummedFile(parts.at(i));
        if (flags & wrapped)
            parts[i] = ChecksummedFile::encode(parts.at(i));
    }

    const QString dataDirectory = FuzzFiles::freshDirectory(QStringLiteral("data"));
    const QString directory = QDir(dataDirectory).filePath(QStringLiteral("private"));
    QDir().mkpath(directory);
    if (flags & hasCurrent)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("current")), parts.at(1));
    if (flags & hasNext)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("next")), parts.at(2));
    if (flags & hasValue) {
        QByteArray keyId = keyIdOf(parts.at(1));
        if (keyId.isEmpty())
            keyId = keyIdOf(parts.at(2));
        if (!keyId.isEmpty())
            FuzzFiles::writeFile(SecureStorePlaintext(directory).keyPath(keyId), parts.at(3));
    }
    const bool metadataExisted = (flags & (hasCurrent | hasNext)) != 0;
    readStore(directory);
    startUp(dataDirectory, metadataExisted);
    return 0;
}
