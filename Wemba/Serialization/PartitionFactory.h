#pragma once

#include "Wemba/Serialization/KeyValueFactory.h"

class StoreFactory;

// Creates and loads partitioned store directories: "store.json" beside one
// child store directory per child, named by the child's index in decimal.
// The children are created and loaded through the registry, whatever their
// type.
class PartitionFactory : public KeyValueFactory {
    Q_OBJECT

public:
    // More children would not each own a range of key prefixes.
    static constexpr int maxChildCount = 65791;

    PartitionFactory(StoreFactory& registry, QObject* parent = nullptr);

    void create(const QString& path, const QJsonValue& config) override;
    LoadResult load(const QString& path, QObject* parent) override;

private:
    // Destroys the children lastChild down to 0 of the partition at path,
    // then removes path when it is empty. Failures are logged.
    void rollback(const QString& path, int lastChild);

    StoreFactory& _registry;
};
