// Reads the input as a realm's "config.json" with a hub. Loading either
// throws RuntimeException (the file does not parse, a peer key does not
// decode to 32 bytes, too many persistent peers) or gives a configuration
// holding one lease on the realm and one per persistent peer, whose JSON
// form, written with create and loaded again, is the same value.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes configurations to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Pylvan/Realm/ClientConfig.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

// Only the parse failure is matched by prefix, since the text after it varies with the input; the
// other two must match word for word. A reworded or new message in the loader has to be changed
// here too, or its refusal is reported as unexpected.
bool expectedRefusal(const QString& message)
{
    return message.startsWith(QLatin1String("Failed to parse client config: "))
           || message == QLatin1String("Invalid size byte array for public key")
           || message == QLatin1String("Too many persistent peers in client config");
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    auto peer = [](char seed, const char* title) {
        return QJsonObject{{"peer_key", fixedKey(seed).publicKey().encodeBase64()},
                           {"title", title},
                           {"description", "kept"}};
    };
    // Holds all seven keys of the JSON form, and lists the key of seed 2 twice under different
    // titles, so the corpus starts with a duplicate peer.
    const QJsonObject full{{"name", "Acme"},
                           {"peer_key", fixedKey('\x01').publicKey().encodeBase64()},
                           {"download_page_url", "https://example.org/download"},
                           {"binaries_download_url", "https://example.org/binaries"},
                           {"current_version", "1.2.3-beta"},
                           {"minimum_supported_version", "1.02.3"},
                           {"persistent_peers", QJsonArray{peer('\x02', "a"), peer('\x03', "b"), peer('\x02', "c")}}};
    FuzzFiles::writeFile(dir.filePath("full"), QJsonDocument(full).toJson());
    FuzzFiles::writeFile(dir.filePath("bare"),
                         QJsonDocument(QJsonObject{{"peer_key", full.value("peer_key")}}).toJson(QJsonDocument::Compact));
    FuzzFiles::writeFile(dir.filePath("array"), "[{\"peer_key\": 1}]");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    FuzzSupport::startHubWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and kept for the whole run. The order matters: the map is given the
    // pool, and the hub the key and the map.
    static QThreadPool pool;
    static RPC::Protocol::Map map(pool);
    static const PrivateKey key = fixedKey('\x7f');
    static FuzzSupport::RecordingHub hub(key, map);
    const QDir dir(FuzzFiles::freshDirectory(QStringLiteral("realm")));
    const QString path = dir.filePath(QStringLiteral("config.json"));
    FuzzFiles::writeFile(path, QByteArray(reinterpret_cast<const char*>(data), int(size)));

    // Declared outside the try so that it outlives it. Only this first load may refuse; an
    // exception from create or the second load below is not caught.
    std::optional<Realm::ClientConfig> config;
    try {
        config = Realm::ClientConfig::load(hub, path);
    } catch (const RuntimeException& e) {
        check(expectedRefusal(e.message()), "an unexpected refusal");
        return 0;
    }
    check(config->peerKey.encode().size() == 32, "built without a 32-byte realm key");
    // Counted against the peers the configuration kept, not those in the input: two kept peers
    // need three leases. With no peers the count is still one, which is what lets front() be
    // called next.
    check(config->leases.size() == size_t(config->persistentPeers.size()) + 1, "not one lease per peer");
    check(config->leases.front().peer() == config->peerKey, "the first lease is not the realm's");

    const QJsonObject written = config->toJson();
    // The count is fixed, so fields absent from the input are written as well: the "bare" seed has
    // one key and must still come out with seven.
    check(written.size() == 7, "the JSON form has other than seven keys");
    const QString again = dir.filePath(QStringLiteral("again.json"));
    // The round trip starts from the written form, not from the raw input, which may lack keys.
    // The next check covers the value in memory, the one after it the file on disk.
    const Realm::ClientConfig created = Realm::ClientConfig::create(hub, again, written);
    check(created.toJson() == written, "create did not return the value written");
    check(Realm::ClientConfig::load(hub, again).toJson() == written, "the written file does not read back");
    return 0;
}
