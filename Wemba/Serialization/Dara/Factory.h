#pragma once

#include "Wemba/Serialization/KeyValueFactory.h"

namespace Dara {

// Creates and loads the directories of Dara stores (type "Dara", letter case
// included). A Dara store keeps its format version in its own "config" file,
// so "store.json" holds only the type and the store's identifier.
class Factory : public KeyValueFactory {
    Q_OBJECT

public:
    using KeyValueFactory::KeyValueFactory;

    void create(const QString& path, const QJsonValue& config) override;
    // The store is usable at once: the returned future has already finished.
    LoadResult load(const QString& path, QObject* parent) override;
};

} // namespace Dara
