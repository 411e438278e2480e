/*
 * Encrypts a value, stores the ciphertext, and joins the storage key that comes back with the
 * convergent key into the 64-byte key the caller keeps. put() does this on the calling thread and
 * waits; asyncPut() encrypts on a pool thread and finishes in a handler once the store has
 * answered. Both refuse an empty value first and check the size of the storage key last.
 */
#include "Wemba/Serialization/EncryptedContentAddressed/Writer.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Reader.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Wait.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Promise.h"

#include <QtConcurrent>

#include <optional>

namespace EncryptedContentAddressed {

namespace {

void refuseEmpty(const QByteArray& value)
{
    if (value.isEmpty())
        throw RuntimeException("Storage of value failed, putting empty values is illegal", {}, HERE);
}

RuntimeException wrongStorageKeySize(int size)
{
    return RuntimeException(
        QStringLiteral("Storage of value failed, the returned storageKey size is %1 should be 32").arg(size), {},
        HERE);
}

} // namespace

Writer::Writer(ContentAddressed::Writer writer, EncryptedContentAddressed::Encoder encoder)
    : _writer(std::move(writer)), _encoder(std::move(encoder))
{
}

QByteArray Writer::put(const QByteArray& value, bool overwrite)
{
    refuseEmpty(value);
    const Encoder::Pair pair = _encoder.encrypt(value);
    const QByteArray& cipherText = pair.ciphertext();
    // waitOr() turns the store's RuntimeException into an empty key, so a failed put is handled by
    // the check below and not by a throw.
    const QByteArray storageKey =
        waitOr<QByteArray>(_writer.put(cipherText, overwrite), _writer.runningOn(), QByteArray());
    if (storageKey.isEmpty()) {
        LOG_ERROR("Could not put value.", cipherText.size());
        return QByteArray();
    }
    if (storageKey.size() != Encoder::storageKeySize())
        throw wrongStorageKeySize(storageKey.size());
    // Without the convergent half the ciphertext could not be decrypted, so the storage key alone
    // is never returned.
    return pair.keyFor(storageKey);
}

QFuture<QByteArray> Writer::asyncPut(const QByteArray& value, bool overwrite)
{
    refuseEmpty(value);
    Promise<QByteArray> promise;
    QFuture<QByteArray> result = promise.future();
    // The task drops its writer share once the put has taken its own, so that
    // the writer lives exactly as long as the put.
    std::optional<ContentAddressed::Writer> writer(_writer);
    // The task works on copies only, since this Writer may be destroyed before the pool runs it.
    QtConcurrent::run([promise, encoder = _encoder, writer, value, overwrite]() mutable {
        try {
            const Encoder::Pair pair = encoder.encrypt(value);
            const QFuture<QByteArray> stored = writer->put(pair.ciphertext(), overwrite);
            writer.reset();
            // The handlers can run after this task has returned, so they hold the pair and the
            // promise by value.
            FutureConnector::instance()->connect(
                stored,
                [promise, pair](const QByteArray& storageKey) {
                    if (storageKey.isEmpty())
                        promise.setResult(QByteArray());
                    else if (storageKey.size() != Encoder::storageKeySize())
                        promise.setException(wrongStorageKeySize(storageKey.size()));
                    else
                        promise.setResult(pair.keyFor(storageKey));
                },
                [promise](const Exception& e) {
                    LOG_WARNING("ECAS::Writer::asyncPut() - failure handler");
                    promise.setException(RuntimeException(e.message(), {}, HERE));
                });
        } catch (const Exception& e) {
            // Encryption or the put itself threw: the share is given up before the waiting caller
            // learns of the failure.
            writer.reset();
            promise.setException(RuntimeException(e.message(), {}, HERE));
        }
    });
    return result;
}

std::unique_ptr<EncryptedContentAddressed::ReaderInterface> Writer::reader() const
{
    return std::make_unique<EncryptedContentAddressed::Reader>(_writer.reader(), _encoder);
}

bool Writer::commit()
{
    try {
        waitFor<void>(_writer.commit(), _writer.runningOn());
        return true;
    } catch (const RuntimeException&) {
        return false;
    }
}

bool Writer::has(const QByteArray& key) const { return reader()->has(key); }
QByteArray Writer::get(const QByteArray& key) const { return reader()->get(key); }

} // namespace EncryptedContentAddressed
