#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace UDP {

// Datagrams bound for one UDP socket, gathered and handed to the system
// together: one sendmmsg for up to `capacity` datagrams, in the order they
// were added. Adding to a full batch sends it first; flush() sends whatever
// waits. Each destination is written in the socket's own family (an IPv4
// destination on an IPv6 socket as its IPv4-mapped address, an IPv4-mapped
// one on an IPv4 socket as the IPv4 address). A datagram the system refuses,
// or whose destination the socket cannot reach, is dropped and the rest of
// the batch still goes. When the socket's buffer is full the rest of the
// batch stays, in order, ahead of what is added later, and the batch is
// blocked until a flush sends it (the owner flushes once the socket is
// writable): the sender does not lose its own datagrams. Only a datagram
// added while a blocked batch is full is dropped, as the system would.
//
// A run of datagrams to one destination of one size (the last may be
// shorter) goes as one segmented write (UDP_SEGMENT): the system cuts it into
// the same datagrams, one by one on the wire. Where the system refuses that,
// the batch sends every datagram on its own from then on.
class DatagramBatch {
public:
    static constexpr int capacity = 64;

    DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // The socket to send through and its family (AF_INET or AF_INET6); a
    // negative descriptor drops everything.
    void setSocket(int descriptor, int family);

    // Queues a copy of the datagram for the address; sends the batch first
    // when it is full.
    void add(const void* data, size_t size, const sockaddr* address, socklen_t length);
    // Sends every queued datagram.
    void flush();

    // Datagrams queued and not yet handed to the system.
    int pending() const { return _count; }
    // Whether the last flush left datagrams for a full socket buffer.
    bool blocked() const { return _blocked; }
    // Datagrams dropped because a blocked batch was full.
    uint64_t datagramsDropped() const { return _datagramsDropped; }
    // System calls made to send, and datagrams the system took.
    uint64_t sendCalls() const { return _sendCalls; }
    uint64_t datagramsSent() const { return _datagramsSent; }
    // Whether runs still go as segmented writes.
    bool segmenting() const { return _segmenting; }
    void setSegmenting(bool segmenting) { _segmenting = segmenting; }

private:
    // Largest datagram that takes part in a segmented write, and the most
    // bytes and datagrams in one.
    static constexpr size_t segmentBytes = 1452;
    static constexpr size_t segmentedBytes = 65000;
    static constexpr int segments = 64;

    // Builds the writes for the datagrams from `first` on; how many.
    int prepare(int first);
    // Keeps the datagrams from `first` on, moved to the front.
    void keepFrom(int first);
    bool sameDestination(int a, int b) const;
    size_t sizeOf(int index) const { return _starts[size_t(index) + 1] - _starts[size_t(index)]; }

    // Writes the address in the socket's family; false when it cannot be.
    bool destination(const sockaddr* address, socklen_t length, sockaddr_storage& out, socklen_t& outLength) const;

    int _descriptor = -1;
    // No family until a socket is set.
    int _family = 0;
    int _count = 0;
    // The datagrams' bytes one after the other; where each starts.
    std::vector<char> _bytes;
    std::vector<size_t> _starts;
    std::vector<sockaddr_storage> _addresses;
    std::vector<socklen_t> _lengths;
    std::vector<iovec> _pieces;
    std::vector<mmsghdr> _messages;
    // Per write: its first datagram and the one after its last, and room for
    // the segment size.
    std::vector<int> _firstOf;
    std::vector<int> _endOf;
    std::vector<char> _controls;
    bool _segmenting = true;
    bool _blocked = false;
    uint64_t _sendCalls = 0;
    uint64_t _datagramsSent = 0;
    uint64_t _datagramsDropped = 0;
};

} // namespace UDP
