#pragma once

#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"

#include <QByteArray>
#include <QFuture>

#include <memory>

namespace EncryptedContentAddressed {

// Storing values; each put yields the value's 64-byte key, or an empty key
// when nothing was stored.
class WriterInterface {
public:
    virtual ~WriterInterface() = default;

    virtual QByteArray put(const QByteArray& value, bool overwrite) = 0;
    virtual QFuture<QByteArray> asyncPut(const QByteArray& value, bool overwrite) = 0;
    virtual std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const = 0;
    virtual bool commit() = 0;
    virtual bool has(const QByteArray& key) const = 0;
    virtual QByteArray get(const QByteArray& key) const = 0;
};

} // namespace EncryptedContentAddressed
