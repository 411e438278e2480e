/*
 * Streams a byte range from peers through a buffer filled by one request at a time. sendRequest
 * asks for the bytes at _offset, onDataReceived appends them and moves _offset on, and readData
 * hands them out and lowers _remaining. Failures go through moveToNextPeer, which changes the
 * server while buffer and offset stay as they are. _remaining includes the buffered bytes, so
 * _remaining minus the buffer's size is what is still to be fetched.
 */
#include "Pylvan/WebShare/QuickShareDevice.h"

#include "Pylvan/WebShare/QuickShareRequestController.h"
#include "Pylvan/WebShare/QuickShareService.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutexLocker>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstring>

// The range is half-open: begin 100 and end 300 leave 200 bytes. An end at or before begin leaves
// 0, for which no request is sent.
QuickShareDevice::QuickShareDevice(QuickShareRequestController& controller, const PeerKey& peer,
                                   const QByteArray& ticket, const QByteArray& etag, qint64 begin, qint64 end,
                                   QObject* parent)
    : QIODevice(parent),
      _controller(controller),
      _server(peer),
      _sender(controller.hub(), this),
      _ticket(ticket),
      _etag(etag),
      _offset(begin),
      _remaining(std::max<qint64>(0, end - begin)),
      _mutex(std::make_shared<QRecursiveMutex>())
{
    // Unbuffered: every byte handed out passes readData, which keeps the
    // count of what is left.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    sendRequest();
}

QuickShareDevice::~QuickShareDevice()
{
    close();
}

void QuickShareDevice::updatePeer(const PeerKey& peer)
{
    _failed = false;
    _server = peer;
    // An answer of the former server is dropped when it comes.
    _requestInFlight = false;
    sendRequest();
}

void QuickShareDevice::close()
{
    // The copy is declared before the locker and so destroyed after it: the mutex still exists
    // when it is unlocked.
    const std::shared_ptr<QRecursiveMutex> mutex = _mutex;
    QMutexLocker locker(mutex.get());
    _buffer.clear();
    _dataReady = false;
    QIODevice::close();
}

bool QuickShareDevice::atEnd() const
{
    const std::shared_ptr<QRecursiveMutex> mutex = _mutex;
    QMutexLocker locker(mutex.get());
    return _remaining == 0;
}

qint64 QuickShareDevice::bytesAvailable() const
{
    const std::shared_ptr<QRecursiveMutex> mutex = _mutex;
    QMutexLocker locker(mutex.get());
    return _buffer.size();
}

void QuickShareDevice::sendRequest()
{
    if (_requestInFlight || _failed || !isOpen())
        return;
    // Buffered bytes are not asked for again. For a range of 300000 bytes the first request is for
    // 262144; a read that leaves 65536 buffered has _remaining at 103392, so the second asks for
    // 37856.
    const qint64 length = std::min<qint64>(chunkSize, _remaining - _buffer.size());
    if (length <= 0)
        return;
    // A call failing inside send can change _server through updatePeer, so the callbacks keep the
    // peer this request went to.
    const PeerKey server = _server;
    // Marked before sending: a call that fails at once comes back inside
    // send and must find the mark to clear.
    _requestInFlight = true;
    _sender.send<QuickShareService::GetFileData>(
        server, QuickShareFileDataRequest(_ticket, _etag, _offset, length, {}),
        [this, server, length](const QuickShareFileDataResponse& answer) { onDataReceived(answer, server, length); },
        [this, server](const Exception&) { onDataFailed(server); });
}

void QuickShareDevice::onDataReceived(const QuickShareFileDataResponse& answer, const PeerKey& server,
                                      qint64 length)
{
    // Tested before the mark is cleared, since after a change of server the mark belongs to the
    // new peer's request.
    if (server != _server || !isOpen())
        return;
    _requestInFlight = false;
    if (answer.statusCode() == QuickShareStatusCode::ok) {
        const QByteArray& content = answer.content();
        // Nothing where bytes were asked for would ask again for ever, more
        // than asked for would shift every later offset, and another content
        // would splice two files: each is a failed peer.
        const bool otherContent = !_etag.isEmpty() && !answer.etag().isEmpty() && answer.etag() != _etag;
        if (content.isEmpty() || content.size() > length || otherContent) {
            const QString peerTag = server.toTag();
            const LogValue::Number asked{length};
            const LogValue::Number received{content.size()};
            LOG_DEBUG("Peer {peerTag} answered a request for {asked} bytes with {received} bytes of another or "
                      "no content.",
                      peerTag, asked, received);
            _failed = true;
            moveToNextPeer();
            return;
        }
        // A shorter answer is accepted: 100000 bytes for 262144 move _offset by 100000, and the
        // next request starts there. The state is complete before readyRead() goes out, because a
        // slot may read at once and so send the next request.
        _buffer.append(content);
        _offset += content.size();
        _dataReady = true;
        emit readyRead();
        return;
    }
    // Content that came with another status is not used, and _offset has not moved, so the next
    // peer is asked for the same bytes.
    const QString message = answer.error();
    LOG_DEBUG("{message}", message);
    _failed = true;
    moveToNextPeer();
}

void QuickShareDevice::onDataFailed(const PeerKey& server)
{
    if (server != _server || !isOpen())
        return;
    LOG_DEBUG("Failed to send RPC to {_server.toTag()}.", _server.toTag());
    _failed = true;
    _requestInFlight = false;
    moveToNextPeer();
}

void QuickShareDevice::moveToNextPeer()
{
    PeerKey next;
    try {
        // If this throws, _failed, which the callers have set, stays set: no more requests go out,
        // and reads that need more bytes return -1.
        next = _controller.nextAvailablePeer();
    } catch (const RuntimeException& e) {
        const QString message = e.message();
        LOG_ERROR("{message}", message);
        emit _controller.streamError();
        return;
    }
    updatePeer(next);
}

bool QuickShareDevice::waitForReadyRead(int msecs)
{
    if (!isOpen() || _remaining <= 0)
        return false;
    const std::shared_ptr<QRecursiveMutex> mutex = _mutex;
    QMutexLocker locker(mutex.get());
    // Bytes are on their way unless the buffer already holds the rest.
    if (_buffer.size() < _remaining)
        sendRequest();
    const QPointer<QuickShareDevice> alive(this);
    QElapsedTimer elapsed;
    elapsed.start();
    // Ends a wait for events at the deadline.
    QTimer deadline;
    deadline.setSingleShot(true);
    ++_waitingReads;
    bool ready = false;
    for (;;) {
        if (_dataReady) {
            ready = true;
            break;
        }
        if (_failed)
            break;
        // Each round restarts the timer with the time left: of 500 ms, 300 remain after an event
        // at 200. With 0 the loop ends before handling any event; a negative value sets no
        // deadline.
        if (msecs >= 0) {
            const qint64 left = msecs - elapsed.elapsed();
            if (left <= 0)
                break;
            deadline.start(int(left));
        }
        // Sleeps until an event comes: an answer, the deadline, anything.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // An event handled here may have deleted this device.
        if (!alive)
            return false;
    }
    --_waitingReads;
    return ready;
}

qint64 QuickShareDevice::readData(char* data, qint64 maxSize)
{
    const std::shared_ptr<QRecursiveMutex> mutex = _mutex;
    QMutexLocker locker(mutex.get());
    if (!isOpen())
        return -1;
    if (_remaining <= 0)
        return 0;
    // _failed matters only once the buffer is empty, so bytes that arrived before the failure are
    // still handed out.
    if (_buffer.isEmpty()) {
        if (_failed)
            return -1;
        if (!_readsWait || _waitingReads > 0)
            return 0;
        const QPointer<QuickShareDevice> alive(this);
        const bool ready = waitForReadyRead(-1);
        if (!alive || !ready)
            return -1;
        if (_buffer.isEmpty())
            return 0;
    }
    _dataReady = false;
    const qint64 n = std::min<qint64>(maxSize, _buffer.size());
    std::memcpy(data, _buffer.constData(), size_t(n));
    _buffer.remove(0, int(n));
    _remaining -= n;
    // The second test is false when the buffer already holds the rest of the range, and nothing is
    // left to ask for.
    if (_buffer.size() <= refillMark && _buffer.size() < _remaining)
        sendRequest();
    return n;
}
