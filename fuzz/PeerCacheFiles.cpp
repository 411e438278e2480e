// Writes the input, split into up to three parts, as cache files of the peer
// cache and starts a cache over them. Every file must end up either deleted
// or loaded as a certificate that verifies, and a loaded certificate written
// back must read as the same record.
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCache.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QDir>

namespace {

using FuzzSupport::check;

// Makes the three key pairs at random once per process, so a certificate signed with one stays
// valid for the whole run but not in another run. The index must be 0 to 2, which the split into
// at most three parts keeps to.
const PrivateKey& key(int index)
{
    static const PrivateKey keys[3] = {PrivateKey::random(), PrivateKey::random(), PrivateKey::random()};
    return keys[index];
}

// Holds only the second key, so parts 0 and 2 go through the cache as peers outside this set. The
// object is never freed and so outlives each cache that is given it.
const PersistentPeerKeys& persistent()
{
    static PersistentPeerKeys* keys = [] {
        auto* made = new PersistentPeerKeys;
        made->insert(key(1).publicKey());
        return made;
    }();
    return *keys;
}

void writeSeeds(const QString& directory)
{
    RPC::ProcedureId id;
    id.fill(7);
    QList<QByteArray> parts;
    for (int i = 0; i < 3; ++i) {
        PeerCertificate certificate;
        // The seeds are 0, 4 and 8 days old, so the last lies beyond the seven days within which
        // the target compares a rewritten file.
        certificate.encodedPeerKey(key(i).publicKey().encode())
            .freshness(QDateTime::currentDateTimeUtc().addDays(-4 * i))
            .encodedProtocols(RPC::Protocol::Filter({id}, 0.001).serialize())
            .encodedAddresses({QStringLiteral("tcp://192.0.2.1:4000")});
        certificate.sign(key(i));
        parts.append(ModelToBix::convert(certificate, true));
    }
    FuzzFiles::writeFile(QDir(directory).filePath("certificates"), FuzzFiles::join(parts));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 3);
    const QDir dir(FuzzFiles::freshDirectory(QStringLiteral("peers")));
    QStringList names;
    for (int i = 0; i < parts.size(); ++i) {
        // The file name comes from the key of the part's position, whatever key the bytes inside
        // carry.
        names.append(dir.filePath(PeerCache::fileName(key(i).publicKey())));
        FuzzFiles::writeFile(names.last(), parts.at(i));
    }

    CertificateDatabase database;
    // The files must be on disk by now: the checks below take the cache to have read them once
    // this call returns.
    PeerCache& cache = database.addListener<PeerCache>(dir, persistent());
    for (int i = 0; i < names.size(); ++i) {
        if (!QFile::exists(names.at(i)))
            continue;
        const PeerCertificate kept = ModelFromBix::readFile<PeerCertificate>(names.at(i), true);
        check(kept != PeerCertificate() && kept.verify(), "A cache file that does not verify was kept");
        // Looked up by the key inside the file. Only validity is asked of the result, since the
        // database may hold another certificate of that peer than the one in this file.
        const PeerCertificate stored = database.getCertificate(kept.peerKey());
        check(stored.verify(), "A kept cache file left no certificate in the database");
        const QString written = dir.filePath(PeerCache::fileName(stored.peerKey()));
        // Calls the listener by hand, because nothing changes in the database here that would make
        // the cache write.
        cache.certificateUpdated(stored);
        // Older certificates are left out of the comparison: one of 4 days is compared, one of 8
        // is not. A freshness in the future gives a negative count and is compared too.
        if (QFile::exists(written) && stored.freshness().daysTo(QDateTime::currentDateTimeUtc()) <= 7)
            check(ModelFromBix::readFile<PeerCertificate>(written, true) == stored,
                  "A written cache file reads back differently");
    }
    return 0;
}
