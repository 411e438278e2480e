#pragma once

#include "Wemba/Serialization/KeyValueFactory.h"

#include <QJsonValue>
#include <QString>

#include <functional>
#include <memory>

class INetworkAccessManager;
class PublicKey;
class StoragePolicy;

// The factory of stores kept in an S3-compatible service (type "S3"). Every
// store it makes lives in one bucket named after the device key (made on
// first use), each under a prefix ("folder") of its own that no other store
// may take.
//
// create() takes
//   {"type": "S3", "prefix": "<folder>", "storageLimit": "<bytes>",
//    "account_details": {"provider": "S3", "access_key": ..., "secret_key": ...,
//                        "end_point": "https://...", "host": "..."}}
// and writes "store.json" (readable by its owner alone: it holds the secret
// key); load() opens such a directory as an S3Store.
//
// The bucket and prefix requests, and the stores, run on this factory's
// thread, the thread of the network access manager, whichever thread calls;
// a caller on another thread waits on a local event loop meanwhile.
class S3Factory : public KeyValueFactory {
    Q_OBJECT

public:
    S3Factory(INetworkAccessManager& manager, const PublicKey& publicKey, std::shared_ptr<StoragePolicy> policy,
              QObject* parent);
    ~S3Factory() override;

    void create(const QString& path, const QJsonValue& config) override;
    LoadResult load(const QString& path, QObject* parent) override;

    // The device key's text, lower-cased, without "_" and "-", and the
    // fixed suffix.
    static QString getBucketName(const PublicKey& key);
    // Creates the key's bucket; throws "Bucket already exists" when it is
    // there. On the calling thread, which must be the manager's.
    static void createS3Bucket(INetworkAccessManager& manager, const PublicKey& key, const QJsonValue& config);

private:
    // Runs the call on this factory's thread and waits for it there.
    void onManagerThread(const std::function<void()>& call);

    INetworkAccessManager& _manager;
    const PublicKey& _publicKey;
    std::shared_ptr<StoragePolicy> _storagePolicy;
};
