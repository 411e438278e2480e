#pragma once

#include "Pylvan/Download/ContentSync.h"

#include <QByteArray>

#include <cstddef>
#include <map>
#include <tuple>

// The content-sync job that fetches encrypted content by a list of 64-byte
// keys (the storage key, the hash of the ciphertext, followed by the content
// key that decrypts it) and hands each ciphertext, under its full key, to the
// project's merkle buffer, which checks it against the key and writes it once
// everything below it is stored.
//
// Keys are fetched by their first 32 bytes, in byte order; two keys that share
// them are one entry (the first one given wins). The job counts an entry
// stored whoever fetched it, reports the percentage of entries stored, and
// finishes once the last one is. Built by ContentDownloader::syncPlaintextBatch;
// a batch of no keys is finished at once. Used only on the downloader's thread.
class BatchSyncPlaintext : public ContentSync {
public:
    BatchSyncPlaintext(const ProjectStoreType& storeType, const List<QByteArray>& keys,
                       const List<PeerKey>& remotes, const QString& subject);
    ~BatchSyncPlaintext() override;

    // The next entry's 32-byte key, stored or not; each once.
    QByteArray takeNext() override;
    // Hands the value to the merkle buffer's bufferedPut under the entry's
    // full key; an entry already stored gives a finished future.
    QFuture<void> storeValue(const QByteArray& key, const QByteArray& value, const PeerKey& remote) override;
    void valueStored(const QByteArray& key, const QByteArray& value, SyncRelation relation,
                     const PeerKey& remote) override;

    // The number of entries: distinct first 32 bytes of the keys.
    std::size_t total() const { return _keys.size(); }

private:
    void updateProgress();

    std::size_t _stored = 0;
    // First 32 bytes -> (the full requested key, stored).
    std::map<QByteArray, std::tuple<QByteArray, bool>> _keys;
    std::map<QByteArray, std::tuple<QByteArray, bool>>::iterator _nextKey;
};
