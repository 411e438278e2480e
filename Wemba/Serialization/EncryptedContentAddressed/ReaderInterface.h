#pragma once

#include <QByteArray>

namespace EncryptedContentAddressed {

// Reading values by their 64-byte keys.
class ReaderInterface {
public:
    virtual ~ReaderInterface() = default;

    // Whether the ciphertext the key locates is stored; false for a key that
    // is not 64 bytes or a lookup that failed.
    virtual bool has(const QByteArray& key) const = 0;
    // The same question for a caller that must tell "not stored" from "could
    // not ask": false for a key that is not 64 bytes or not stored, while a
    // lookup that failed throws its failure. By default has().
    virtual bool contains(const QByteArray& key) const { return has(key); }
    // The plaintext; empty when nothing is stored under the key.
    virtual QByteArray get(const QByteArray& key) const = 0;
    // Every key of the underlying key-value store.
    virtual long long keyCount() const = 0;
};

} // namespace EncryptedContentAddressed
