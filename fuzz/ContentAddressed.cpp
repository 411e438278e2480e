// Feeds hostile keys, values and ciphertexts to the content-addressed stores:
// the checked put that stores what a peer sends with its key, and the
// encrypted store's reading and decryption of what is stored. The first input
// byte picks the target, the second the length of the key that follows; the
// rest is the value or ciphertext. A checked put must succeed exactly for the
// value's own key; reading may refuse, but only with a RuntimeException.
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"
#include "Wemba/Serialization/MemoryStore.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Refusals are logged; a fuzzing run must not keep them.
class DiscardingLog : public LogInterface {
public:
    void write(const LogEvent&) override {}
};

void fail(const char* what)
{
    fprintf(stderr, "%s\n", what);
    abort();
}

QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
}

void checkedPut(ContentAddressed::Store& cas, const QByteArray& key, const QByteArray& value)
{
    const bool own = key == ContentAddressed::keyFor(value);
    QFuture<void> put = cas.writer().put(key, value, true);
    try {
        put.waitForFinished();
    } catch (const RuntimeException& e) {
        if (own || e.message() != QStringLiteral("key doesn't match value's hash"))
            fail("A checked put failed wrongly");
        if (cas.keyCount().result() != 0)
            fail("A refused put stored something");
        return;
    }
    if (!own)
        fail("A checked put accepted a foreign key");
    if (cas.get(key).result() != value)
        fail("A checked put stored other bytes");
}

void encryptedGet(ContentAddressed::Store& cas, EncryptedContentAddressed::Store& store, QByteArray key,
                  const QByteArray& ciphertext, bool plantUnderKey)
{
    // Reach decryption: the ciphertext is stored under its own key, and the
    // key's storage half names it.
    if (plantUnderKey && key.size() >= 32) {
        const QByteArray storageKey = ContentAddressed::keyFor(ciphertext);
        cas.writer().put(storageKey, ciphertext, true).waitForFinished();
        key.replace(0, 32, storageKey);
    }
    try {
        store.get(key);
        if (key.size() != 64)
            fail("A key of the wrong size was read");
    } catch (const RuntimeException&) {
    }
    if (store.has(key) && key.size() != 64)
        fail("A key of the wrong size was found");
    try {
        store.encoder().decrypt(key, ciphertext);
    } catch (const RuntimeException&) {
    }
}

void roundTrip(EncryptedContentAddressed::Store& store, const QByteArray& value)
{
    if (value.isEmpty())
        return;
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer = store.writer();
    const QByteArray key = writer->asyncPut(value, false).result();
    if (key.size() != 64 || writer->put(value, true) != key)
        fail("Putting a value twice gave different keys");
    if (store.get(key) != value)
        fail("A stored value read back differently");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    delete Logging::exchangeLog(new DiscardingLog);
    Cryptography::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int mode = data[0] % 4;
    const size_t keyLength = std::min<size_t>(data[1], size - 2);
    QByteArray key = bytes(data + 2, keyLength);
    const QByteArray rest = bytes(data + 2 + keyLength, size - 2 - keyLength);
    {
        ContentAddressed::Store cas(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
        EncryptedContentAddressed::Store store(cas, ConvergentEncryption(ByteArray(QByteArray(32, 'f'))));
        switch (mode) {
        case 0:
            checkedPut(cas, key, rest);
            break;
        case 1:
            // The value's own key with the input's bytes mixed in: mostly
            // near misses, and the key itself for an all-zero mask.
            {
                QByteArray own = ContentAddressed::keyFor(rest);
                for (int i = 0; i < key.size() && i < own.size(); ++i)
                    own[i] = char(own[i] ^ key[i]);
                if (key.size() > 32)
                    own += key.mid(32);
                checkedPut(cas, own, rest);
            }
            break;
        case 2:
            encryptedGet(cas, store, key, rest, data[0] & 0x80);
            break;
        case 3:
            roundTrip(store, rest);
            break;
        }
    }
    // The memory store goes through deleteLater.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
