/*
 * Joins the reading and writing of records over one merkle store: reader() and writer() each build
 * a new object on _store, and put() writes through a temporary writer, returning an empty key on
 * failure.
 */
#pragma once

#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Serialization/Object/Reader.h"
#include "Wemba/Serialization/Object/Writer.h"

namespace Object {

// Records stored as merkle objects in an encrypted store.
class Store {
public:
    explicit Store(Merkle::Store store) : _store(store) {}

    Object::Reader reader() const { return Object::Reader(_store.reader()); }
    operator Object::Reader() const { return reader(); }
    Object::Writer writer() { return Object::Writer(_store.writer()); }

    template <typename T>
    QByteArray put(const T& record)
    {
        return writer().put<T>(record);
    }

private:
    Merkle::Store _store;
};

} // namespace Object
