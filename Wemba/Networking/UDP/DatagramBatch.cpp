/*
 * Queues datagrams in one byte buffer, with parallel arrays for start, address and length, and
 * sends them with sendmmsg. add converts the destination, flushes a full batch and appends; flush
 * lets prepare group the queue into writes, sends them, and answers a failure by retrying,
 * keeping, splitting or dropping. The write arrays are rebuilt by each prepare and hold only until
 * the queue changes. Between calls _starts[_count] equals the size of _bytes, which gives the last
 * datagram its length.
 */
#include "Wemba/Networking/UDP/DatagramBatch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace UDP {

namespace {

constexpr size_t segmentControlBytes = CMSG_SPACE(sizeof(uint16_t));

} // namespace

// The per-datagram and per-write arrays get their full size here and never grow, so the pointers
// that prepare stores into them stay valid. _starts has one entry more, for the end of the last
// datagram.
DatagramBatch::DatagramBatch()
    : _starts(capacity + 1), _addresses(capacity), _lengths(capacity), _pieces(capacity), _messages(capacity),
      _firstOf(capacity), _endOf(capacity), _controls(size_t(capacity) * segmentControlBytes)
{
    // Room for a batch of full-sized uTP packets without growing.
    _bytes.reserve(size_t(capacity) * 1500);
}

void DatagramBatch::setSocket(int descriptor, int family)
{
    _descriptor = descriptor;
    _family = family;
}

// The output is zeroed first, so fields left unset in a converted address, such as IPv6 flow and
// scope, are zero. Ports are copied as they are, being in network order on both sides.
bool DatagramBatch::destination(const sockaddr* address, socklen_t length, sockaddr_storage& out,
                                socklen_t& outLength) const
{
    std::memset(&out, 0, sizeof out);
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if (_family == AF_INET) {
            std::memcpy(&out, in, sizeof *in);
            outLength = sizeof(sockaddr_in);
            return true;
        }
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = in->sin_port;
        in6->sin6_addr.s6_addr[10] = 0xff;
        in6->sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&in6->sin6_addr.s6_addr[12], &in->sin_addr, 4);
        outLength = sizeof(sockaddr_in6);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (_family == AF_INET6) {
            std::memcpy(&out, in6, sizeof *in6);
            outLength = sizeof(sockaddr_in6);
            return true;
        }
        if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return false;
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        in->sin_port = in6->sin6_port;
        std::memcpy(&in->sin_addr, &in6->sin6_addr.s6_addr[12], 4);
        outLength = sizeof(sockaddr_in);
        return true;
    }
    return false;
}

void DatagramBatch::add(const void* data, size_t size, const sockaddr* address, socklen_t length)
{
    sockaddr_storage to;
    socklen_t toLength = 0;
    if (!address || !destination(address, length, to, toLength))
        return;
    // A flush may free only part of the batch: if 10 of 64 datagrams leave before the buffer
    // fills, 54 stay and there is room again.
    if (_count == capacity)
        flush();
    if (_count == capacity) {
        // The socket takes nothing and the batch is full.
        ++_datagramsDropped;
        return;
    }
    const size_t start = _bytes.size();
    _bytes.insert(_bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
    _starts[size_t(_count)] = start;
    _addresses[size_t(_count)] = to;
    _lengths[size_t(_count)] = toLength;
    ++_count;
    _starts[size_t(_count)] = _bytes.size();
}

// Compares the whole address, IPv6 flow and scope included. A difference that does not matter
// merely splits a run into two writes.
bool DatagramBatch::sameDestination(int a, int b) const
{
    return _lengths[size_t(a)] == _lengths[size_t(b)]
           && std::memcmp(&_addresses[size_t(a)], &_addresses[size_t(b)], _lengths[size_t(a)]) == 0;
}

// Sizes 1400, 1400, 600, 1400 to one address become two writes: datagrams 0 to 2 as 3400 bytes cut
// every 1400, then datagram 3 alone, since the shorter one closes its run. Fifty datagrams of 1400
// split into 46 and 4, because a 47th would pass 65000 bytes.
int DatagramBatch::prepare(int first)
{
    int writes = 0;
    for (int i = first; i < _count; ++writes) {
        const size_t size = sizeOf(i);
        size_t total = size;
        int end = i + 1;
        if (_segmenting && size > 0 && size <= segmentBytes) {
            // The run goes on while datagrams of the same size go to the same
            // place; a shorter one is its last.
            while (end < _count && end - i < segments && sameDestination(i, end)) {
                const size_t next = sizeOf(end);
                if (next == 0 || next > size || total + next > segmentedBytes)
                    break;
                total += next;
                ++end;
                if (next < size)
                    break;
            }
        }
        const size_t w = size_t(writes);
        _firstOf[w] = i;
        _endOf[w] = end;
        // The bytes may have moved while the batch grew: point at them now.
        _pieces[w].iov_base = _bytes.data() + _starts[size_t(i)];
        _pieces[w].iov_len = total;
        mmsghdr& message = _messages[w];
        std::memset(&message, 0, sizeof message);
        message.msg_hdr.msg_name = &_addresses[size_t(i)];
        message.msg_hdr.msg_namelen = _lengths[size_t(i)];
        message.msg_hdr.msg_iov = &_pieces[w];
        message.msg_hdr.msg_iovlen = 1;
        if (end - i > 1) {
            char* control = _controls.data() + w * segmentControlBytes;
            std::memset(control, 0, segmentControlBytes);
            message.msg_hdr.msg_control = control;
            // Has to be set before CMSG_FIRSTHDR, which returns null when the control length has
            // no room for a header.
            message.msg_hdr.msg_controllen = segmentControlBytes;
            cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // Fits in 16 bits, since only datagrams of at most segmentBytes start a run.
            const auto segment = uint16_t(size);
            std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        }
        i = end;
    }
    return writes;
}

void DatagramBatch::flush()
{
    int next = 0;
    while (next < _count && _descriptor >= 0) {
        const int writes = prepare(next);
        // Ends the outer loop after this round, unless a refused segmented write sets next back.
        next = _count;
        int done = 0;
        while (done < writes) {
            ++_sendCalls;
            // A short count is normal, and an error is returned only when the first message handed
            // over fails, so errno below concerns the write at done.
            const int sent = ::sendmmsg(_descriptor, &_messages[size_t(done)], unsigned(writes - done), 0);
            if (sent > 0) {
                for (int w = done; w < done + sent; ++w)
                    _datagramsSent += uint64_t(_endOf[size_t(w)] - _firstOf[size_t(w)]);
                done += sent;
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
                // The buffer is full: the rest waits for the next flush.
                keepFrom(_firstOf[size_t(done)]);
                // Returning here skips the reset at the end, so what was kept stays queued.
                _blocked = true;
                return;
            }
            if (_endOf[size_t(done)] - _firstOf[size_t(done)] > 1) {
                // The system does not segment here: this write's datagrams,
                // and all later ones, go one by one.
                _segmenting = false;
                // prepare runs again from this write with segmenting off. Each write then holds
                // one datagram, so this branch cannot repeat within the flush.
                next = _firstOf[size_t(done)];
                break;
            }
            // The first datagram left was refused: it is dropped, the rest go on.
            ++done;
        }
    }
    _count = 0;
    _bytes.clear();
    _blocked = false;
}

// With starts 0, 100, 300, end 350 and first 1, the offset is 100 and the starts become 0, 200,
// end 250. Entries move towards the front, so copying in ascending order overwrites none that is
// still to be read.
void DatagramBatch::keepFrom(int first)
{
    const size_t offset = _starts[size_t(first)];
    _bytes.erase(_bytes.begin(), _bytes.begin() + std::ptrdiff_t(offset));
    const int kept = _count - first;
    for (int i = 0; i < kept; ++i) {
        const size_t from = size_t(first + i);
        _starts[size_t(i)] = _starts[from] - offset;
        _addresses[size_t(i)] = _addresses[from];
        _lengths[size_t(i)] = _lengths[from];
    }
    _count = kept;
    _starts[size_t(kept)] = _bytes.size();
}

} // namespace UDP
