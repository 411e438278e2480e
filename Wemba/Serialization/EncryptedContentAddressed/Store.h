#pragma once

#include "Wemba/Cryptography/ConvergentEncryption.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"
#include "Wemba/Serialization/EncryptedContentAddressed/StoreInterface.h"

namespace EncryptedContentAddressed {

// Values encrypted convergently under one master key, kept in a
// content-addressed store: equal values take one entry. Readers and writers
// are made anew for each call; every writer shares the content-addressed
// store's one writer, so no cleaner is handed out while one lives.
class Store : public StoreInterface {
public:
    Store(ContentAddressed::Store cas, ConvergentEncryption encryption);

    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const override;
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer() override;
    EncryptedContentAddressed::Encoder encoder() const override;
    // Through a reader made for the call.
    bool has(const QByteArray& key) const override;
    QByteArray get(const QByteArray& key) const override;
    long long keyCount() const override;
    // Through a writer made for the call.
    QByteArray put(const QByteArray& value, bool overwrite) override;

    const ContentAddressed::Store& cas() const { return _cas; }
    ContentAddressed::Store& cas() { return _cas; }

private:
    ContentAddressed::Store _cas;
    EncryptedContentAddressed::Encoder _encoder;
};

} // namespace EncryptedContentAddressed
