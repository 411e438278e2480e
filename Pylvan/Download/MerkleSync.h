#pragma once

#include "Pylvan/Download/ContentSync.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>

#include <list>
#include <memory>
#include <utility>

class MerkleBuffer;

// The content-sync job that downloads every missing chunk of one or more
// merkle trees (file contents) of a project. It never parses a chunk: it asks
// the project's merkle buffer which keys are still missing below each root,
// hands them out one at a time as 32-byte storage keys, and puts each fetched
// value into the buffer under its full key, which writes complete subtrees
// bottom-up. It finishes once the buffer reports every tree complete.
//
//   downloader.handIn(std::make_unique<MerkleSync>(storeType, roots, total, remotes, subject));
//
// Trees are fetched in waves: a tree's next wave (the buffer's frontier, at
// most 1025 keys) is asked for only when every key of the current one has
// come back. While the buffer is busy writing, no key is handed out. Used
// only on the downloader's thread.
class MerkleSync : public ContentSync {
public:
    using Root = std::pair<QByteArray, unsigned long long>;

    // Walks one tree in waves of the buffer's missing keys.
    class MissingKeysIterator {
    public:
        MissingKeysIterator(const ProjectStoreType& storeType, const QByteArray& rootKey,
                            unsigned long long rootSize);

        // Waiting for keys to come back before it can ask the buffer again.
        bool isBlocked() const;
        bool isFinished();
        // The next (64-byte key, size); (empty, 0) when it has none now.
        // Throws "Failed to get a pointer to the ProjectStore" when the
        // project has no store.
        Root takeNext();
        void returnedValue(const QByteArray& key);

    private:
        // Asks the buffer for the next wave; finishes once nothing is
        // missing and the root is committed.
        void refill(MerkleBuffer& buffer);

        ProjectStoreType _storeType;
        QByteArray _rootKey;
        unsigned long long _rootSize;
        QList<Root> _pending;
        // Whether _pending was listed by a full buffer.
        bool _pendingWhileFull = false;
        // By storage key: keys go out and come back by their storage key,
        // and a record may name a chunk's storage key with another content
        // key; one value returns every key with that storage key.
        QHash<QByteArray, unsigned long long> _inFlight;
        bool _finished = false;
    };

    MerkleSync(const ProjectStoreType& storeType, const List<std::pair<QByteArray, unsigned long long>>& roots,
               const unsigned long& totalSize, const List<PeerKey>& remotes, const QString& subject);
    ~MerkleSync() override;

    unsigned long size() const override;
    QByteArray takeNext() override;
    QFuture<void> storeValue(const QByteArray& key, const QByteArray& value, const PeerKey& remote) override;
    void valueStored(const QByteArray& key, const QByteArray& value, SyncRelation relation,
                     const PeerKey& remote) override;

    // The project's buffer, or null when the project has no store.
    static MerkleBuffer* bufferOf(const ProjectStoreType& storeType);

private:
    void updateProgress();
    // Removes the finished iterator; false (the job failed) when the project
    // has no store.
    bool dropFinished(std::list<std::unique_ptr<MissingKeysIterator>>::iterator& iterator);
    void finishIfDone();

    unsigned long long _totalSize;
    unsigned long long _receivedBytes = 0;
    std::list<std::unique_ptr<MissingKeysIterator>> _iterators;
    QMap<QByteArray, Root> _outstanding;
};
