#pragma once

#include "Wemba/Serialization/KeyValueFactory.h"

#include <memory>

class StoragePolicy;

// Creates and loads the directories of delayed in-memory stores: "store.json"
// with the answer delay in milliseconds under "delay".
class MemoryAsyncFactory : public KeyValueFactory {
    Q_OBJECT

public:
    explicit MemoryAsyncFactory(std::shared_ptr<StoragePolicy> policy, QObject* parent = nullptr);

    void create(const QString& path, const QJsonValue& config) override;
    LoadResult load(const QString& path, QObject* parent) override;

private:
    std::shared_ptr<StoragePolicy> _policy;
};
