// Reads arbitrary bytes as the head records a peer sends (head states, device
// heads, persistent storage peers), with and without type identifier.
// Whatever is read must write back to bytes that read again as an equal
// record, and every check and text of the records must answer without
// throwing.
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/EntryModel.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Model/PersistentStoragePeers.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/ModelToString.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

namespace {

using FuzzSupport::check;

template <typename T>
T roundTrip(const QByteArray& input, bool withTypeIdentifier)
{
    const ModelObject record = ModelFromBix::read(T::objectInfo(), input, withTypeIdentifier);
    (void)qHash(record);
    (void)ModelToString::convert(record);
    if (record.constData()->typeId() != T::Type)
        return T();
    const QByteArray written = ModelToBix::convert(record, withTypeIdentifier);
    const ModelObject again = ModelFromBix::read(T::objectInfo(), written, withTypeIdentifier);
    check(again == record && ModelToBix::convert(again, withTypeIdentifier) == written,
          "Record round trip changed the record");
    return T(static_cast<const typename T::Data*>(record.constData().get()));
}

void checkHead(const DeviceHead& head)
{
    const bool valid = head.isValid();
    (void)head.toString();
    if (valid)
        check(head.deviceId().size() == 32 && !head.versionIds().isEmpty(), "A valid head without signer or ids");
}

void checkPeers(const Set<PersistentStoragePeer>& peers)
{
    for (const PersistentStoragePeer& peer : peers) {
        const bool valid = peer.isValid();
        try {
            (void)peer.peer();
        } catch (const RuntimeException&) {
            check(!valid, "A valid storage peer without a key");
        }
    }
}

void checkState(const HeadState& state)
{
    for (const DeviceHead& head : state.deviceHeads())
        checkHead(head);
    const Set<PersistentStoragePeer> peers = state.persistentStoragePeers();
    check(peers == state.persistentStoragePeers(), "Storage peers differ between two reads");
    checkPeers(peers);
}

// Inputs as the target reads them: a head state with two signed heads and
// the storage peers' extension, a device head, a storage peer set and an
// extension, each without its type identifier.
void writeSeeds(const QString& directory)
{
    const PrivateKey first = PrivateKey::random();
    const PrivateKey second = PrivateKey::random();
    PersistentStoragePeer peer(QByteArray(16, 'u'), 1, Signature(), {Extension("note", "value", 0)});
    peer.sign(first);
    const PersistentStoragePeers peers({peer});
    const Extension extension(HeadState::persistentStoragePeersExtension(), ModelToBix::convert(peers, true), 0);
    const DeviceHead head = DeviceHead::construct(first, {QByteArray(64, 'a'), QByteArray(64, 'b')});
    const HeadState state(QByteArray(32, 'h'), {head, DeviceHead::construct(second, {QByteArray(64, 'c')})},
                          AccessControlListMember(),
                          {ModelToBix::convert(extension, true), ModelToBix::convert(Extension("LazySync", "", 0), true)});
    const QDir seeds(directory);
    FuzzFiles::writeFile(seeds.filePath("state"), ModelToBix::convert(state, false));
    FuzzFiles::writeFile(seeds.filePath("head"), ModelToBix::convert(head, false));
    FuzzFiles::writeFile(seeds.filePath("peers"), ModelToBix::convert(peers, true).mid(16));
    FuzzFiles::writeFile(seeds.filePath("extension"), ModelToBix::convert(extension, true).mid(16));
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
    checkState(roundTrip<HeadState>(input, false));
    checkState(roundTrip<HeadState>(HeadState::TypeIdentifier + input, true));
    checkHead(roundTrip<DeviceHead>(input, false));
    checkPeers(roundTrip<PersistentStoragePeers>(PersistentStoragePeers::TypeIdentifier + input, true).entries());
    // The extension walk on its own: the input as one extension element.
    HeadState state;
    state.extensions({input, Extension::TypeIdentifier + input});
    checkState(state);
    return 0;
}
