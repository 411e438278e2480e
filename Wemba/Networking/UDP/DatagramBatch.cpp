#include "Wemba/Networking/UDP/DatagramBatch.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace UDP {

DatagramBatch::DatagramBatch()
    : _starts(capacity + 1), _addresses(capacity), _pieces(capacity), _messages(capacity)
{
    // Room for a batch of full-sized uTP packets without growing.
    _bytes.reserve(size_t(capacity) * 1500);
}

void DatagramBatch::setSocket(int descriptor, int family)
{
    _descriptor = descriptor;
    _family = family;
}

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
    if (_count == capacity)
        flush();
    const size_t start = _bytes.size();
    _bytes.insert(_bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + size);
    _starts[size_t(_count)] = start;
    _addresses[size_t(_count)] = to;
    mmsghdr& message = _messages[size_t(_count)];
    std::memset(&message, 0, sizeof message);
    message.msg_hdr.msg_name = &_addresses[size_t(_count)];
    message.msg_hdr.msg_namelen = toLength;
    ++_count;
    _starts[size_t(_count)] = _bytes.size();
}

void DatagramBatch::flush()
{
    if (_count == 0)
        return;
    // The bytes may have moved while the batch grew: point at them now.
    for (int i = 0; i < _count; ++i) {
        _pieces[size_t(i)].iov_base = _bytes.data() + _starts[size_t(i)];
        _pieces[size_t(i)].iov_len = _starts[size_t(i) + 1] - _starts[size_t(i)];
        _messages[size_t(i)].msg_hdr.msg_iov = &_pieces[size_t(i)];
        _messages[size_t(i)].msg_hdr.msg_iovlen = 1;
    }
    int done = 0;
    while (done < _count && _descriptor >= 0) {
        ++_sendCalls;
        const int sent = ::sendmmsg(_descriptor, &_messages[size_t(done)], unsigned(_count - done), 0);
        if (sent > 0) {
            done += sent;
            _datagramsSent += uint64_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
            break;
        // The first datagram left was refused: it is dropped, the rest go on.
        ++done;
    }
    _count = 0;
    _bytes.clear();
}

} // namespace UDP
