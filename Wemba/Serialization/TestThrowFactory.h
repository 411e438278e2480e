#pragma once

#include "Wemba/Serialization/KeyValueFactory.h"

// A factory whose every operation fails: it lets callers exercise their error
// paths through the store type registry.
class TestThrowFactory : public KeyValueFactory {
    Q_OBJECT

public:
    using KeyValueFactory::KeyValueFactory;

    void create(const QString& path, const QJsonValue& config) override;
    LoadResult load(const QString& path, QObject* parent) override;
};
