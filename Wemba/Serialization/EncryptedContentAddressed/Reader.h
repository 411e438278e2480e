#pragma once

#include "Wemba/Serialization/ContentAddressed/Reader.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"

namespace EncryptedContentAddressed {

// Reads and decrypts values of a content-addressed store. The calls block;
// on the store's own thread they keep its event loop running meanwhile.
class Reader : public ReaderInterface {
public:
    Reader(ContentAddressed::Reader reader, EncryptedContentAddressed::Encoder encoder);

    // Whether the storage half of the key is stored; the convergent half is
    // not examined.
    bool has(const QByteArray& key) const override;
    // As has(), but a failed lookup (a closed store, for one) throws.
    bool contains(const QByteArray& key) const override;
    // Throws "Illegal key size %1" for a key that is not 64 bytes. Empty when
    // nothing is stored or the fetch failed; otherwise what decryption gives
    // (null for a wrong convergent key or a damaged ciphertext).
    QByteArray get(const QByteArray& key) const override;
    // A failure of the count propagates.
    long long keyCount() const override;

private:
    ContentAddressed::Reader _reader;
    EncryptedContentAddressed::Encoder _encoder;
};

} // namespace EncryptedContentAddressed
