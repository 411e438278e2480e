#pragma once

#include "Wemba/Serialization/KeyValueFactory.h"

// Creates and loads the directories of memory stores ("store.json" only);
// every load gives an empty store.
class MemoryFactory : public KeyValueFactory {
    Q_OBJECT

public:
    using KeyValueFactory::KeyValueFactory;

    void create(const QString& path, const QJsonValue& config) override;
    LoadResult load(const QString& path, QObject* parent) override;
};
