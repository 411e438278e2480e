/*
 * Stores values under their hashes by way of the key-value writer. The two put() calls hash on the
 * global thread pool, issue the key-value put from there and complete their own promise when it is
 * answered. Their task holds a copy of the writer pointer, so the Writer object may be gone by
 * then. The other calls go to the key-value writer directly.
 */
#include "Wemba/Serialization/ContentAddressed/Writer.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Promise.h"

#include <QtConcurrent>

namespace ContentAddressed {

namespace {

// The writer share of a put after it reached the key-value store. The
// continuation drops it before it completes the put's promise, so that a
// caller who saw the put finish also sees the writer gone.
using WriterShare = std::shared_ptr<std::shared_ptr<KeyValue::Writer>>;

// Completes the promise with the outcome of the key-value put, dropping the
// writer share first.
template <typename T, typename Succeed>
void completeWhenStored(const QFuture<void>& stored, std::shared_ptr<KeyValue::Writer>& writer,
                        const Promise<T>& promise, Succeed succeed)
{
    // Both continuations point at one shared slot, so whichever runs can empty it for both.
    // Capturing the writer itself would leave a share alive in the other continuation after the
    // promise completes.
    WriterShare share = std::make_shared<std::shared_ptr<KeyValue::Writer>>(std::move(writer));
    // The task's own pointer must be empty before connecting: the answer may arrive while the task
    // is still running on its pool thread.
    writer.reset();
    FutureConnector::instance()->connect(
        stored,
        [share, promise, succeed]() {
            share->reset();
            succeed(promise);
        },
        [share, promise](const Exception& e) {
            share->reset();
            promise.setException(e);
        });
}

} // namespace

Writer::Writer(std::shared_ptr<KeyValue::Writer> writer) : _writer(std::move(writer)) {}

QFuture<QByteArray> Writer::put(const QByteArray& value, bool overwrite)
{
    Promise<QByteArray> promise;
    QFuture<QByteArray> result = promise.future();
    QtConcurrent::run([promise, writer = _writer, value, overwrite]() mutable {
        try {
            const QByteArray key = keyFor(value);
            const QFuture<void> stored = writer->put(key, value, overwrite);
            completeWhenStored(stored, writer, promise,
                               [key](const Promise<QByteArray>& done) { done.setResult(key); });
        } catch (const Exception& e) {
            // Reached when hashing or issuing the put throws; the share goes before the promise
            // fails, as in the continuations.
            writer.reset();
            promise.setException(e);
        }
    });
    return result;
}

QFuture<void> Writer::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    Promise<void> promise;
    QFuture<void> result = promise.future();
    QtConcurrent::run([promise, writer = _writer, key, value, overwrite]() mutable {
        try {
            const QByteArray own = keyFor(value);
            // A mismatch ends the task before the store is touched, and the writer is again
            // dropped before the caller can see the failure.
            if (key.size() != own.size() || key != own) {
                writer.reset();
                promise.setException(RuntimeException("key doesn't match value's hash", {}, HERE));
                return;
            }
            const QFuture<void> stored = writer->put(key, value, overwrite);
            completeWhenStored(stored, writer, promise, [](const Promise<void>& done) { done.setResult(); });
        } catch (const Exception& e) {
            writer.reset();
            promise.setException(e);
        }
    });
    return result;
}

// Runs without the pool, so calls made from one thread reach the key-value writer in order; the
// pooled puts cannot promise that, since their hashing may finish in another order.
QFuture<void> Writer::putChecked(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    return _writer->put(key, value, overwrite);
}

QFuture<void> Writer::commit() { return _writer->commit(); }
QFuture<bool> Writer::has(const QByteArray& key) const { return _writer->has(key); }
QFuture<QByteArray> Writer::get(const QByteArray& key) const { return _writer->get(key); }
QFuture<long long> Writer::keyCount() const { return _writer->keyCount(); }
List<QByteArray> Writer::keys() const { return _writer->keys(); }
ContentAddressed::Reader Writer::reader() const { return ContentAddressed::Reader(_writer->reader()); }
Writer::operator ContentAddressed::Reader() const { return reader(); }
QThread* Writer::runningOn() const { return _writer->runningOn(); }

} // namespace ContentAddressed
