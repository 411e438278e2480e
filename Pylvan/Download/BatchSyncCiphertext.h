#pragma once

#include "Pylvan/Download/ContentSync.h"
#include "Wemba/Serialization/ContentAddressed/Writer.h"

#include <QByteArray>
#include <QHash>

#include <cstddef>
#include <memory>

class ContentDownloader;

// The content-sync job that fetches a list of keys of one project store and
// stores each value, as it comes, in the store's ciphertext view under its
// content address (a value that does not hash to its key fails the job with
// "key doesn't match value's hash"). It counts a key stored whoever fetched
// it, reports the percentage of distinct keys stored, and finishes once the
// last one is stored and the store has committed them. Built by
// ContentDownloader::syncCiphertextBatch; a batch of no keys is finished at
// once.
class BatchSyncCiphertext : public ContentSync {
public:
    BatchSyncCiphertext(const ProjectStoreType& storeType, const List<QByteArray>& keys,
                        const List<PeerKey>& remotes, const QString& subject, ContentDownloader& downloader);
    ~BatchSyncCiphertext() override;

    QByteArray takeNext() override;
    QFuture<void> storeValue(const QByteArray& key, const QByteArray& value, const PeerKey& remote) override;
    void valueStored(const QByteArray& key, const QByteArray& value, SyncRelation relation,
                     const PeerKey& remote) override;

private:
    void updateProgress();
    void commitAndFinish();

    QHash<QByteArray, bool> _keys;
    QHash<QByteArray, bool>::iterator _nextKey;
    std::size_t _stored = 0;
    std::unique_ptr<ContentAddressed::Writer> _writer;
    ContentDownloader& _downloader;
};
