/*
 * Finds the files a version has that its parents lack and turns them into pages of chunk storage
 * keys. The parents' listings fill a set of known keys, and the walk of the version's own listings
 * queues the files outside it. The constructor does this in full, whereas chunks are read only as
 * nextKeys reaches them, so the queue carries the position between calls.
 */
#include "Pylvan/Project/ProjectVersionKeysIterator.h"

#include "Pylvan/Model/Listing.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Wait.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

namespace {

constexpr int storageKeySize = 32;

void visitListing(const Merkle::Reader& reader, const QByteArray& key, const Set<QByteArray>& known,
                  Set<QByteArray>& collected, List<DeltaEntry>* files)
{
    if (key.isEmpty() || known.contains(key) || collected.contains(key))
        return;
    const Listing listing = Listing::deserialize(reader.get(key));
    reader.iterator(key).addKeys(collected);
    for (const Listing::Row& row : listing.entries()) {
        const QByteArray& rowKey = std::get<4>(row);
        if (rowKey.isEmpty())
            continue;
        switch (std::get<3>(row)) {
        case Listing::DirType:
            visitListing(reader, rowKey, known, collected, files);
            break;
        case Listing::FileType:
            // listingDelta walks the parents without a file list, so their file keys join the set
            // the version's files are tested against. With a list they stay out of collected, and
            // two rows with the same key give two entries.
            if (files) {
                if (!known.contains(rowKey))
                    files->append(DeltaEntry(rowKey, (unsigned long long)std::get<1>(row)));
            } else {
                collected.insert(rowKey);
            }
            break;
        default:
            LOG_ERROR("Unknown type of ListEntry.");
            break;
        }
    }
}

// The root key of a version whose tree is to be walked.
QByteArray walkableRootKey(const ProjectVersion& version)
{
    const std::optional<QByteArray> key = version.rootKey();
    if (!key || key->isEmpty())
        throw RuntimeException("Root key is empty", {}, HERE);
    return *key;
}

} // namespace

void collectNewKeys(ProjectStore& store, const QByteArray& rootKey, const Set<QByteArray>& known,
                    Set<QByteArray>& collected, List<DeltaEntry>* files)
{
    // A 64-byte key is used whole; one of 65 bytes loses byte 0 and is looked up by the remaining
    // 64.
    const bool inMetadata = rootKey.size() == 64;
    const ProjectStore::Domain domain = inMetadata ? store.metadata() : store.metacontent();
    const Merkle::Reader reader = domain.merkle().reader();
    visitListing(reader, inMetadata ? rootKey : rootKey.mid(1), known, collected, files);
}

List<DeltaEntry> listingDelta(ProjectStore& store, const ProjectVersionPtr& version)
{
    if (!version)
        throw RuntimeException("Should not try to create a ProjectVersionKeysIterator with nullptr version", {}, HERE);
    const Set<ProjectVersionPtr> parents = version->parents();
    // Compared before walkableRootKey, so an unchanged tree costs no listing read, and a version
    // and parent that both lack a root key give an empty delta instead of an exception.
    for (const ProjectVersionPtr& parent : parents) {
        if (parent->rootKey() == version->rootKey())
            return List<DeltaEntry>();
    }
    // One set serves all parents, so a file counts as new only when none of them has it.
    Set<QByteArray> parentKeys;
    for (const ProjectVersionPtr& parent : parents)
        collectNewKeys(store, walkableRootKey(*parent), Set<QByteArray>(), parentKeys, nullptr);
    List<DeltaEntry> result;
    Set<QByteArray> collected;
    collectNewKeys(store, walkableRootKey(*version), parentKeys, collected, &result);
    return result;
}

ProjectVersionKeysIterator::ProjectVersionKeysIterator(ProjectStore& store, const ProjectVersionPtr& version)
    : _pending(listingDelta(store, version))
{
    ProjectStore::Domain content = store.content(true);
    if (!content.plaintext())
        throw RuntimeException("No content key set.", {}, HERE);
    _reader = content.ciphertext().reader();
    _encoder.emplace(content.plaintext()->encoder());
}

Set<QByteArray> ProjectVersionKeysIterator::nextKeys(unsigned int maximum)
{
    if (maximum == 0)
        throw RuntimeException("Maximum needs to be at least 1 or higher.", {}, HERE);
    Set<QByteArray> result;
    if (!_reader)
        return result;
    while (result.size() < int(maximum) && !_pending.isEmpty()) {
        const DeltaEntry entry = _pending.takeFirst();
        const QByteArray& key = std::get<0>(entry);
        const QByteArray storageKey = key.left(storageKeySize);
        result.insert(storageKey);
        const QByteArray value = EncryptedContentAddressed::waitFor<QByteArray>(_reader->get(storageKey), _reader->runningOn());
        // A stored chunk holds its content and 32 bytes more; a shorter one
        // than the size below it lists its children.
        if (value.isEmpty() || (unsigned long long)(value.size() - storageKeySize) >= std::get<1>(entry))
            continue;
        // For an entry of size 1000, a value of 1032 bytes is content and ends above; one of 232
        // leaves 200 and is read as a list of children. Each child goes to the front, so A, B, C
        // are taken as C, B, A before any later file.
        const QList<MerkleTree::ChunkMetadata> children = MerkleTree::extractMetadata(_encoder->decrypt(key, value));
        for (const MerkleTree::ChunkMetadata& child : children)
            _pending.prepend(DeltaEntry(child.hash, child.contentSize));
    }
    // An absent reader marks the end for later calls. The page in hand may still hold keys.
    if (_pending.isEmpty())
        _reader.reset();
    return result;
}
