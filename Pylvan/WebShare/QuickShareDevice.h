#pragma once

#include "Pylvan/WebShare/QuickShareFileDataResponse.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RPC/Sender.h"

#include <QByteArray>
#include <QIODevice>
#include <QRecursiveMutex>

#include <atomic>
#include <memory>

class Exception;
class QuickShareRequestController;

// A sequential, read-only device over a byte range of a quick-shared file:
// it asks its serving peer for the bytes with "QuickShareService::GetFileData"
// in chunks of at most chunkSize, one request at a time, and asks for the
// next chunk once a read has left refillMark bytes or fewer in its buffer.
// When the peer fails (a failed call, an error status, an empty or an
// over-long answer, or content of another etag), the controller names the
// next peer and the stream goes on at the same offset; without one, the
// controller emits streamError() and reads end in -1.
//
//   qunique_ptr<QuickShareDevice> device = controller.quickShareDevice(peer, first, last + 1, etag);
//   device->read(buffer, 16384);    // waits for the bytes, processing the thread's events
//
// A reader that must not be re-entered from a nested event loop (a server
// reading on readyRead()) turns the waiting off: a read then returns 0 while
// the bytes are on their way. Lives on the hub's thread, like its controller,
// which must outlive it.
class QuickShareDevice : public QIODevice {
    Q_OBJECT
public:
    // The largest data request.
    static constexpr qint64 chunkSize = 262144;
    // A read that leaves at most this many bytes buffered asks for more.
    static constexpr qint64 refillMark = 65536;

    QuickShareDevice(QuickShareRequestController& controller, const PeerKey& peer, const QByteArray& ticket,
                     const QByteArray& etag, qint64 begin, qint64 end, QObject* parent = nullptr);
    ~QuickShareDevice() override;

    // Makes the peer the server, clears the failure and sends a request.
    void updatePeer(const PeerKey& peer);
    PeerKey server() const { return _server; }
    // Whether a read with an empty buffer waits for the next answer (the
    // default) or returns 0 at once.
    void setReadsWait(bool wait) { _readsWait = wait; }
    // The stream has run out of peers.
    bool hasFailed() const { return _failed; }

    bool isSequential() const override { return true; }
    void close() override;
    qint64 pos() const override { return 0; }
    qint64 size() const override { return _remaining; }
    bool seek(qint64) override { return false; }
    bool atEnd() const override;
    bool reset() override { return false; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override { return 0; }
    bool canReadLine() const override { return false; }
    // Waits, handling the thread's events, until an answer has added bytes
    // (true), the stream has no peer left or the time (-1: none) is over
    // (false).
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int) override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 readLineData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    void sendRequest();
    void onDataReceived(const QuickShareFileDataResponse& answer, const PeerKey& server, qint64 length);
    void onDataFailed(const PeerKey& server);
    void moveToNextPeer();

    QuickShareRequestController& _controller;
    PeerKey _server;
    RPC::Sender<QuickShareDevice> _sender;
    QByteArray _ticket;
    QByteArray _etag;
    QByteArray _buffer;
    qint64 _offset;
    qint64 _remaining;
    std::atomic<bool> _dataReady{false};
    std::atomic<bool> _requestInFlight{false};
    std::atomic<bool> _failed{false};
    bool _readsWait = true;
    // Reads waiting for an answer; a read nested inside their event
    // handling takes nothing, so bytes leave in the order they came.
    int _waitingReads = 0;
    // Shared with the calls that hold it, so it outlives a device deleted
    // by an event handled while they wait.
    std::shared_ptr<QRecursiveMutex> _mutex;
};
