#include "Wemba/Networking/PeerCache.h"

#include "Wemba/Util/DurableFile.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <QFile>

#include <utility>
#include <vector>

namespace {

const QString suffix = QStringLiteral(".PeerCertificate");

} // namespace

PeerCache::PeerCache(CertificateDatabase& database, const QDir& dir, const PersistentPeerKeys& persistentKeys)
    : CertificateListener(database)
    , _dir(dir)
    , _persistentKeys(persistentKeys)
{
    if (!_dir.exists() && !DurableFile::makeDirectories(_dir.absolutePath()).isEmpty())
        throw RuntimeException(QStringLiteral("Could not create PeerCache datadir"), {}, HERE);
    load();
}

QString PeerCache::fileName(const PeerKey& key) { return toBase64Url(key.encode()) + suffix; }

void PeerCache::load()
{
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addDays(-maximumAgeDays);
    QDir dir(_dir);
    dir.setNameFilters({QStringLiteral("*") + suffix});
    // Without QDir::CaseSensitive the suffix matches in any letter case.
    dir.setFilter(QDir::Files | QDir::NoDotAndDotDot);
    dir.setSorting(QDir::Unsorted);
    std::vector<std::pair<QString, PeerKey>> loaded;
    for (const QFileInfo& file : dir.entryInfoList()) {
        const PeerCertificate certificate = ModelFromBix::readFile<PeerCertificate>(file.absoluteFilePath(), true);
        const auto key = PeerKey::from(certificate.encodedPeerKey(), std::nothrow);
        bool keep = key && certificate != PeerCertificate() && certificate.verify();
        if (keep && certificate.freshness() < cutoff)
            keep = _persistentKeys.contains(*key);
        // The database refuses what it would not store now (an oversized
        // certificate among them); a key it already holds, from elsewhere,
        // keeps its file.
        if (keep && (_database.addCertificate(certificate, false) ||
                     _database.getCertificate(*key) != PeerCertificate())) {
            loaded.emplace_back(file.absoluteFilePath(), *key);
            continue;
        }
        remove(file.absoluteFilePath());
    }
    // This cache hears of nothing the database drops while it is being made:
    // the files of certificates dropped to stay within its bounds go now.
    for (const auto& [path, key] : loaded) {
        if (_database.getCertificate(key) == PeerCertificate())
            remove(path);
    }
}

void PeerCache::remove(const QString& path)
{
    if (!QFile::remove(path))
        _log->log(Severity::Error, QStringLiteral("Could not remove peerinfo cache file %1").arg(path),
                  __PRETTY_FUNCTION__, __LINE__, {});
}

void PeerCache::certificateUpdated(const PeerCertificate& certificate)
{
    if (certificate.freshness().daysTo(QDateTime::currentDateTimeUtc()) > maximumAgeDays)
        return;
    const QString key = toBase64Url(certificate.encodedPeerKey());
    // Every write checked and synced before and after the rename: a full
    // disk or a power cut leaves the old file or the new one, never an empty
    // one, and a certificate once written survives a cut.
    const QString error = DurableFile::replace(_dir.filePath(key + suffix), ModelToBix::convert(certificate, true));
    if (!error.isEmpty())
        _log->log(Severity::Warning, QStringLiteral("Could not write peer info for %1.").arg(key), __PRETTY_FUNCTION__,
                  __LINE__, {{"error", error}});
}

void PeerCache::certificatesDropped(const Set<PeerKey>& keys)
{
    for (const PeerKey& key : keys) {
        const QString path = _dir.filePath(fileName(key));
        if (QFile::exists(path))
            remove(path);
    }
}
