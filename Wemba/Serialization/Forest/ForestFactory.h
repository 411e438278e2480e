#pragma once

#include "Wemba/Serialization/KeyValueFactory.h"

class QThreadPool;

// Creates and loads Forest store directories: "store.json" and, from the
// first load on, the store's file "forest" beside it.
class ForestFactory : public KeyValueFactory {
    Q_OBJECT

public:
    // The pool is the registry's; no store work runs on it.
    explicit ForestFactory(QThreadPool& pool);

    void create(const QString& path, const QJsonValue& config) override;
    LoadResult load(const QString& path, QObject* parent) override;

private:
    QThreadPool& _pool;
};
