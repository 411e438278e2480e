// Reads a realm server's settings through RealmConfig: the input is split
// into the bytes of "Realm/PersistentPeers" and the texts of
// "Realm/MinimumSupportedVersion" and "Realm/CurrentVersion". The peer list
// either reads as a list whose every key is 32 bytes, which written back
// reads the same and finds each of its keys, or throws RuntimeException
// "Invalid size byte array for public key"; each version getter either
// throws its one message or gives a version whose text reads back as the
// same version; adding and removing a peer leaves it unlisted.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Realm/RealmConfig.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <optional>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    auto peer = [](char seed, const char* title) {
        return QJsonObject{{"peer_key", fixedKey(seed).publicKey().encodeBase64()}, {"title", title},
                           {"description", "kept"}};
    };
    const QByteArray peers =
        QJsonDocument(QJsonArray{peer('\x02', "a"), peer('\x03', "b"), peer('\x02', "c")}).toJson(QJsonDocument::Compact);
    FuzzFiles::writeFile(dir.filePath("full"), FuzzFiles::join({peers, "1.0.0", "1.2.3-beta"}));
    FuzzFiles::writeFile(dir.filePath("bad"), FuzzFiles::join({"[{\"peer_key\": 1}]", "01.2.3", "4294967296.0.0"}));
    FuzzFiles::writeFile(dir.filePath("empty"), FuzzFiles::join({"", "", ""}));
}

// The getter's version, or none when it threw its message.
std::optional<VersionNumber> versionOf(const std::function<VersionNumber()>& getter, const char* message)
{
    try {
        return getter();
    } catch (const RuntimeException& e) {
        check(e.message() == QLatin1String(message), "a version getter threw another message");
        return std::nullopt;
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
    static const PrivateKey realmKey = fixedKey('\x41');
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 3);
    QMap<QString, QVariant> values;
    values.insert(QStringLiteral("Realm/PersistentPeers"), parts.value(0));
    values.insert(QStringLiteral("Realm/MinimumSupportedVersion"), QString::fromUtf8(parts.value(1)));
    values.insert(QStringLiteral("Realm/CurrentVersion"), QString::fromUtf8(parts.value(2)));
    const std::unique_ptr<Settings> settings = Settings::fromMap(values);
    Realm::RealmConfig config(*settings, realmKey, nullptr);

    const std::optional<VersionNumber> minimum =
        versionOf([&] { return config.minimumSupportedVersion(); }, "Invalid minimum version configured");
    const std::optional<VersionNumber> current =
        versionOf([&] { return config.currentVersion(); }, "Invalid current version configured");
    for (const std::optional<VersionNumber>& version : {minimum, current}) {
        if (!version)
            continue;
        const std::unique_ptr<VersionNumber> again = VersionNumber::fromString(version->toString());
        check(again && *again == *version, "a version's text does not read back as the same version");
    }
    if (current)
        check(config.binariesDownloadUrl() == "/" + current->toString() + "/index.json",
              "the binaries URL is not built from the current version");

    List<Realm::PersistentPeer> peers;
    try {
        peers = config.persistentPeers();
    } catch (const RuntimeException& e) {
        check(e.message() == QLatin1String("Invalid size byte array for public key"), "peers threw another message");
        return 0;
    }
    for (const Realm::PersistentPeer& peer : peers) {
        check(peer.peerKey.encode().size() == 32, "a peer key is not 32 bytes");
        check(config.hasPersistentStoragePeer(peer.peerKey), "a listed peer is not found");
    }
    QJsonArray listed;
    for (const Realm::PersistentPeer& peer : peers)
        listed.append(peer.toJson());
    config.setPersistentPeers(peers);
    QJsonArray reread;
    for (const Realm::PersistentPeer& peer : config.persistentPeers())
        reread.append(peer.toJson());
    check(reread == listed, "the written list does not read back");

    const Realm::PersistentPeer added(fixedKey('\x42').publicKey(), QStringLiteral("added"), QString());
    config.addPersistentPeer(added);
    check(config.persistentPeers().size() == peers.size() + 1, "adding did not append one peer");
    config.removePersistentPeer(added);
    check(!config.hasPersistentStoragePeer(added.peerKey), "a removed peer is still listed");
    return 0;
}
