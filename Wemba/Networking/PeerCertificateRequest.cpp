#include "Wemba/Networking/PeerCertificateRequest.h"

#include "Wemba/Serialization/Bix.h"

WEMBA_RECORD_DEFINE(PeerCertificateRequest, "7d0d04f899871332d24def3d0345919b")

quint64 PeerCertificateRequest::declaredPeers(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const quint64 size = quint64(bytes.size());
    // The record's header (an odd one refers to an earlier record, of which
    // there is none), then the count of its one set.
    if (size == 0)
        return 0;
    quint64 read = 0;
    const quint64 header = Bix::readUintRaw(data, size, &read);
    if (read == 0 || (header & 1) || read >= size)
        return 0;
    quint64 countRead = 0;
    const quint64 count = Bix::readUintRaw(data + read, size - read, &countRead);
    return countRead == 0 ? 0 : count;
}
