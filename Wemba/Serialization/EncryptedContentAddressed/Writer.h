#pragma once

#include "Wemba/Serialization/ContentAddressed/Writer.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Serialization/EncryptedContentAddressed/WriterInterface.h"

namespace EncryptedContentAddressed {

// Encrypts values and stores the ciphertexts in a content-addressed store,
// through its one shared writer (held as long as this object lives). The
// synchronous calls block; on the store's own thread they keep its event
// loop running meanwhile.
class Writer : public WriterInterface {
public:
    Writer(ContentAddressed::Writer writer, EncryptedContentAddressed::Encoder encoder);

    // The value's 64-byte key, or an empty key (logged) when the store failed
    // the put. Throws "Storage of value failed, putting empty values is
    // illegal" for an empty value.
    QByteArray put(const QByteArray& value, bool overwrite) override;
    // The same with encryption and hashing on Qt's global pool. An empty
    // value throws at once, and nothing is scheduled.
    QFuture<QByteArray> asyncPut(const QByteArray& value, bool overwrite) override;
    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const override;
    // False when the store failed the commit.
    bool commit() override;
    bool has(const QByteArray& key) const override;
    QByteArray get(const QByteArray& key) const override;

private:
    ContentAddressed::Writer _writer;
    EncryptedContentAddressed::Encoder _encoder;
};

} // namespace EncryptedContentAddressed
