// Hands the input, split into up to four parts, to the LAN broadcaster's
// handling of received datagrams from one sender, under its rate limits (no
// socket is bound, nothing is sent). A datagram that asks for an answer must
// be an announcement whose certificate verifies and is then held by the
// database.
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Broadcaster.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QDir>

namespace {

using FuzzSupport::check;

void writeSeeds(const QString& directory)
{
    RPC::ProcedureId id;
    id.fill(7);
    QList<QByteArray> parts;
    const QByteArray prefixes[] = {Broadcaster::announcePrefix(), Broadcaster::replyPrefix()};
    for (const QByteArray& prefix : prefixes) {
        const PrivateKey key = PrivateKey::random();
        PeerCertificate certificate;
        certificate.encodedPeerKey(key.publicKey().encode())
            .freshness(QDateTime::currentDateTimeUtc())
            .encodedProtocols(RPC::Protocol::Filter({id}, 0.001).serialize())
            .encodedAddresses({QStringLiteral("tcp://192.0.2.1:4000"), QStringLiteral("udp://[2001:db8::1]:4000")});
        certificate.sign(key);
        parts.append(prefix + ModelToBix::convert(certificate, false));
    }
    parts.append(Broadcaster::announcePrefix() + ModelToBix::convert(PeerCertificate(), false));
    FuzzFiles::writeFile(QDir(directory).filePath("datagrams"), FuzzFiles::join(parts));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CertificateDatabase database;
    SourceRateLimiter limiter(Broadcaster::perSourceRate, Broadcaster::totalRate, Broadcaster::maxSources);
    const QHostAddress sender(QStringLiteral("192.0.2.7"));
    for (const QByteArray& datagram : FuzzFiles::split(data, size, 4)) {
        if (!Broadcaster::receive(database, limiter, datagram, sender))
            continue;
        check(datagram.startsWith(Broadcaster::announcePrefix()), "A datagram that is no announcement asks for an answer");
        const ModelObject record =
            ModelFromBix::read(PeerCertificate::objectInfo(), datagram.mid(Broadcaster::prefixSize), false);
        check(record.constData()->typeId() == PeerCertificate::Type, "An answered announcement holds no certificate");
        const PeerCertificate certificate(static_cast<const PeerCertificate::Data*>(record.constData().get()));
        check(certificate.verify(), "An answered announcement does not verify");
        check(database.getCertificate(certificate.peerKey()) == certificate,
              "An answered announcement's certificate is not the one held");
    }
    return 0;
}
