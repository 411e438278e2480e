#pragma once

#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/StoreInterface.h"

#include <memory>

// The buffer that downloaded content passes through on its way into a
// project's content store. For now it holds nothing back: every read and write
// goes straight to the content store.
class MerkleBuffer {
public:
    // The encrypted store over the project's content; the buffer keeps its own
    // handle to it.
    explicit MerkleBuffer(EncryptedContentAddressed::Store store);

    EncryptedContentAddressed::Store& store() { return _store; }
    const EncryptedContentAddressed::Store& store() const { return _store; }

    // The encrypted-store view whose reads and writes go through a buffer.
    class Store : public EncryptedContentAddressed::StoreInterface {
    public:
        explicit Store(std::shared_ptr<MerkleBuffer> buffer);

        std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const override;
        std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer() override;
        EncryptedContentAddressed::Encoder encoder() const override;
        bool has(const QByteArray& key) const override;
        QByteArray get(const QByteArray& key) const override;
        long long keyCount() const override;
        QByteArray put(const QByteArray& value, bool overwrite) override;

    private:
        std::shared_ptr<MerkleBuffer> _buffer;
    };

private:
    EncryptedContentAddressed::Store _store;
};
