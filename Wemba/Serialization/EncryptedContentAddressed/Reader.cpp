/*
 * Looks up the first 32 bytes of a key in the content-addressed store and, for a value, hands the
 * whole key with the fetched ciphertext to the encoder.
 */
#include "Wemba/Serialization/EncryptedContentAddressed/Reader.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Wait.h"

namespace EncryptedContentAddressed {

Reader::Reader(ContentAddressed::Reader reader, EncryptedContentAddressed::Encoder encoder)
    : _reader(std::move(reader)), _encoder(std::move(encoder))
{
}

bool Reader::has(const QByteArray& key) const
{
    if (key.size() != Encoder::keySize())
        return false;
    return waitOr<bool>(_reader.has(key.left(Encoder::storageKeySize())), _reader.runningOn(), false);
}

bool Reader::contains(const QByteArray& key) const
{
    if (key.size() != Encoder::keySize())
        return false;
    // waitFor() here instead of waitOr(): a failed lookup must not pass for a key that is not
    // stored.
    return waitFor<bool>(_reader.has(key.left(Encoder::storageKeySize())), _reader.runningOn());
}

QByteArray Reader::get(const QByteArray& key) const
{
    if (key.size() != Encoder::keySize())
        throw RuntimeException(QStringLiteral("Illegal key size %1").arg(key.size()), {}, HERE);
    const QByteArray ciphertext =
        waitOr<QByteArray>(_reader.get(key.left(Encoder::storageKeySize())), _reader.runningOn(), QByteArray());
    // A failed fetch and a missing entry both arrive here as an empty array, and neither leaves
    // anything to decrypt.
    if (ciphertext.isEmpty())
        return QByteArray();
    return _encoder.decrypt(key, ciphertext);
}

long long Reader::keyCount() const
{
    // The same wait as every other call: a plain blocking wait on the store's
    // own thread would never end.
    return waitFor<long long>(_reader.keyCount(), _reader.runningOn());
}

} // namespace EncryptedContentAddressed
