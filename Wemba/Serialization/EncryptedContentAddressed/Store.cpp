/*
 * Pairs a content-addressed store with one encoder and serves each call through a fresh reader or
 * writer, to which it passes a copy of that encoder.
 */
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"

#include "Wemba/Serialization/EncryptedContentAddressed/Reader.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Writer.h"

namespace EncryptedContentAddressed {

Store::Store(ContentAddressed::Store cas, ConvergentEncryption encryption)
    : _cas(std::move(cas)), _encoder(std::move(encryption))
{
}

std::unique_ptr<EncryptedContentAddressed::ReaderInterface> Store::reader() const
{
    return std::make_unique<EncryptedContentAddressed::Reader>(_cas.reader(), _encoder);
}

std::unique_ptr<EncryptedContentAddressed::WriterInterface> Store::writer()
{
    return std::make_unique<EncryptedContentAddressed::Writer>(_cas.writer(), _encoder);
}

EncryptedContentAddressed::Encoder Store::encoder() const { return _encoder; }
bool Store::has(const QByteArray& key) const { return reader()->has(key); }
QByteArray Store::get(const QByteArray& key) const { return reader()->get(key); }
long long Store::keyCount() const { return reader()->keyCount(); }
// The temporary writer is gone once the put has returned, and no commit() is called here; a caller
// who wants one takes writer() and commits through it.
QByteArray Store::put(const QByteArray& value, bool overwrite) { return writer()->put(value, overwrite); }

} // namespace EncryptedContentAddressed
