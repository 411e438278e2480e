#pragma once

#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Util/Enum.h"

#include <QMutex>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <memory>

class File;

// One running download of a project: a file, a version (encrypted or not), a
// history or a branch, or a history or branch whose download failed and
// waits for its retry (not started). The project descriptor makes the entry
// and lists it; the content downloader updates its progress and peers and
// removes it when it ends; the command API shows it. Shared through
// DownloadInfoPtr.
//
// name, size, type, version and file are set once, when the entry is made,
// and read without a lock; progress, started and the two peer sets are
// guarded by the entry's own mutex, so any thread may read and update them.
class DownloadInfo {
public:
    enum Type : int {
        FileDownload = 0,
        EncryptedVersionDownload = 1,
        VersionDownload = 2,
        BranchDownload = 3,
        // The history of a version; this kind has no name.
        HistoryDownload = 4,
    };

    DownloadInfo(const QString& name, qint64 size, int type, const ProjectVersionPtr& version,
                 const std::shared_ptr<const File>& file);
    DownloadInfo(const DownloadInfo&) = delete;
    DownloadInfo& operator=(const DownloadInfo&) = delete;

    // Display title.
    const QString name;
    // The file size for a file entry, 0 for the others.
    const qint64 size;
    // A DownloadInfo::Type value.
    const int type;
    // The version of a version, history or branch entry; null for a file.
    const ProjectVersionPtr version;
    // The file of a file entry; null for the others.
    const std::shared_ptr<const File> file;

    // The fraction done, from 0.
    double progress() const;
    void setProgress(double progress);
    // An entry runs from the moment it is made; a head's entry that waits
    // for the retry of its failed download is not started.
    bool isStarted() const;
    void setStarted(bool started);
    // Every peer ever assigned to the download.
    QSet<PeerKey> peers() const;
    // Adds to the peers; the set never shrinks.
    void addPeers(const Set<PeerKey>& peers);
    // The peers fetched from at the moment.
    QSet<PeerKey> downloadingFrom() const;
    // Replaces the peers fetched from.
    void setDownloadingFrom(const Set<PeerKey>& peers);

private:
    double _progress = 0;
    bool _started = true;
    QSet<PeerKey> _peers;
    QSet<PeerKey> _downloadingFrom;
    mutable QMutex _mutex;
};

using DownloadInfoPtr = std::shared_ptr<DownloadInfo>;

// Only the first four kinds have names; HistoryDownload has none.
WEMBA_ENUM_NAMES(DownloadInfo::Type, "FileDownload", "EncryptedVersionDownload", "VersionDownload",
                 "BranchDownload")

Q_DECLARE_METATYPE(DownloadInfoPtr)
