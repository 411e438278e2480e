// Writes the input as storage-peer files and opens a store over them: once
// sealed to this device, named after the signer the plaintext names when it
// names one, and once as it stands. Whatever loads must be a valid
// declaration of the project, enabled exactly when the store lists its peer.
#include "Pylvan/Model/EntryModel.h"
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QDir>

namespace {

using FuzzSupport::check;

const QByteArray& projectUuid()
{
    static const QByteArray uuid(16, 'u');
    return uuid;
}

const PrivateKey& deviceKey()
{
    static const PrivateKey key = FuzzSupport::fixedKey('d');
    return key;
}

// The name a file holding this plaintext must have to load.
QString nameFor(const QByteArray& plaintext)
{
    const ModelObject record = ModelFromBix::read(PersistentStoragePeer::objectInfo(), plaintext, true);
    if (record.isEmpty() || record.constData()->typeId() != PersistentStoragePeer::Type)
        return QStringLiteral("unnamed");
    const PersistentStoragePeer peer(static_cast<const PersistentStoragePeer::Data*>(record.constData().get()));
    const std::optional<PublicKey> key = PublicKey::from(peer.signature().publicKey(), std::nothrow);
    return key ? FilePersistentStoragePeerStore::fileName(*key) : QStringLiteral("unnamed");
}

void writeSeeds(const QString& directory)
{
    PersistentStoragePeer enabled(projectUuid(), 1, Signature(), {Extension("note", "value", 0)});
    enabled.sign(FuzzSupport::fixedKey('s'));
    PersistentStoragePeer disabled(projectUuid(), 0, Signature(), {});
    disabled.sign(deviceKey());
    FuzzFiles::writeFile(QDir(directory).filePath("enabled"), ModelToBix::convert(enabled, true));
    FuzzFiles::writeFile(QDir(directory).filePath("disabled"), ModelToBix::convert(disabled, true));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EntryModel::initialize();
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    const QString directory = FuzzFiles::freshDirectory(QStringLiteral("persistentStoragePeers"));
    FuzzFiles::writeFile(QDir(directory).filePath(nameFor(input)), deviceKey().encrypt(input));
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("raw")), input);

    FilePersistentStoragePeerStore store(projectUuid(), QDir(directory), deviceKey());
    const Set<PersistentStoragePeer> loaded = store.persistentStoragePeerObjects();
    check(loaded.size() <= 1, "More declarations than readable files");
    for (const PersistentStoragePeer& peer : loaded) {
        check(peer.isValid(), "A loaded declaration that is not valid");
        check(peer.projectUuid() == projectUuid(), "A declaration of another project loaded");
        check(store.contains(peer.peer()) == (peer.enabled() == 1), "contains disagrees with the declaration");
        check(store.peerKeys().contains(peer.peer()) == (peer.enabled() == 1), "peerKeys disagrees");
    }
    if (loaded.isEmpty())
        check(store.peerKeys().isEmpty(), "A listed peer without a declaration");
    return 0;
}
