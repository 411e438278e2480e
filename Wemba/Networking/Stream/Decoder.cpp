#include "Wemba/Networking/Stream/Decoder.h"

#include <QFutureInterface>

#include <atomic>

namespace Stream {

namespace {

// Inline frames in a row after which kept packet buffers are given back.
constexpr int recycledBufferIdleFrames = 64;
// Packet buffers kept: a job's copy of its packet goes a little after its
// future has finished, so the newest is often still held.
constexpr std::size_t recycledBuffers = 3;

} // namespace

Decoder::~Decoder() = default;

char* Decoder::space(int)
{
    return nullptr;
}

void Decoder::received(int) {}

void Decoder::limitStorage(int bytes)
{
    _storageLimit = bytes;
    qint64 kept = 0;
    for (auto recycled = _recycled.begin(); recycled != _recycled.end();) {
        if (recycled->capacity() > bytes) {
            recycled = _recycled.erase(recycled);
            continue;
        }
        kept += recycled->capacity();
        ++recycled;
    }
    while (kept > bytes) {
        kept -= _recycled.front().capacity();
        _recycled.pop_front();
    }
}

QByteArray Decoder::packetStorage(int size, int room)
{
    _inlineInARow = 0;
    QByteArray storage;
    for (auto kept = _recycled.begin(); kept != _recycled.end(); ++kept) {
        // Only storage nobody else holds any more may be written; storage much
        // larger than needed would pin memory for a small packet.
        if (kept->isDetached() && kept->capacity() >= room && kept->capacity() / 2 <= room) {
            // Whoever dropped the last other reference wrote before it did.
            std::atomic_thread_fence(std::memory_order_acquire);
            storage = std::move(*kept);
            _recycled.erase(kept);
            break;
        }
    }
    if (storage.isNull())
        storage.reserve(room);
    storage.resize(size);
    return storage;
}

void Decoder::recycleLater(const QByteArray& storage)
{
    if (storage.capacity() > _storageLimit)
        return;
    _recycled.push_back(storage);
    qint64 kept = 0;
    for (const QByteArray& recycled : _recycled)
        kept += recycled.capacity();
    while (_recycled.size() > recycledBuffers || kept > _storageLimit) {
        kept -= _recycled.front().capacity();
        _recycled.pop_front();
    }
}

void Decoder::openedInline()
{
    if (_recycled.empty() || ++_inlineInARow < recycledBufferIdleFrames)
        return;
    _recycled.clear();
    _inlineInARow = 0;
}

QFuture<QByteArray> Decoder::finished(const QByteArray& packet)
{
    QFutureInterface<QByteArray> future(QFutureInterfaceBase::Started);
    future.reportFinished(&packet);
    return future.future();
}

QFuture<QByteArray> Decoder::failed(const QException& exception)
{
    QFutureInterface<QByteArray> future(QFutureInterfaceBase::Started);
    future.reportException(exception);
    future.reportFinished();
    return future.future();
}

} // namespace Stream
