#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Serialization/ContentAddressed/Reader.h"
#include "Wemba/Serialization/KeyValue/Writer.h"

#include <QByteArray>
#include <QFuture>

#include <memory>

class QThread;

namespace ContentAddressed {

// Write access to a content-addressed store. Copies share the store's one
// key-value writer; while any copy, or any put it started, is alive, the
// store hands out no cleaner.
//
// Both puts return at once: hashing and issuing run on Qt's global thread
// pool, and a put keeps its own share of the writer until its future has
// finished. overwrite false keeps a value already stored under the key (and
// still succeeds); true writes it again, which only matters to repair a
// damaged value.
class Writer {
public:
    explicit Writer(std::shared_ptr<KeyValue::Writer> writer);

    // Stores the value under its own key and yields that key.
    QFuture<QByteArray> put(const QByteArray& value, bool overwrite);
    // Stores a value that came with its key (from a peer) once the key is
    // found to be the value's own; otherwise fails with "key doesn't match
    // value's hash" and writes nothing.
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite);
    // Stores a value under a key the caller has already found to be the
    // value's own (keyFor), without hashing it again; issued at once on the
    // caller's thread. A wrong key is stored as given: only for callers that
    // checked it themselves.
    QFuture<void> putChecked(const QByteArray& key, const QByteArray& value, bool overwrite);
    // Commits what the store has received so far; puts still being hashed
    // are not covered.
    QFuture<void> commit();

    QFuture<bool> has(const QByteArray& key) const;
    QFuture<QByteArray> get(const QByteArray& key) const;
    QFuture<long long> keyCount() const;
    List<QByteArray> keys() const;
    ContentAddressed::Reader reader() const;
    operator ContentAddressed::Reader() const;
    QThread* runningOn() const;

private:
    std::shared_ptr<KeyValue::Writer> _writer;
};

} // namespace ContentAddressed
