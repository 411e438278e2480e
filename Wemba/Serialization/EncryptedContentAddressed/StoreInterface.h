/*
 * Lets callers use an encrypted store without naming the class behind it, either through a reader
 * or writer they keep for several calls or through the direct calls for a single one.
 */
#pragma once

#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"
#include "Wemba/Serialization/EncryptedContentAddressed/WriterInterface.h"

#include <QByteArray>

#include <memory>

namespace EncryptedContentAddressed {

// A store of encrypted values: readers, writers and its encoder.
class StoreInterface {
public:
    virtual ~StoreInterface() = default;

    virtual std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const = 0;
    // The caller owns the result. Not const, unlike reader(), because it opens the way to changes.
    virtual std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer() = 0;
    virtual EncryptedContentAddressed::Encoder encoder() const = 0;
    virtual bool has(const QByteArray& key) const = 0;
    virtual QByteArray get(const QByteArray& key) const = 0;
    virtual long long keyCount() const = 0;
    virtual QByteArray put(const QByteArray& value, bool overwrite) = 0;
};

} // namespace EncryptedContentAddressed
