#include "PeerStats.h"

#include "Wemba/Util/DurableFile.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QMutexLocker>

namespace {

QJsonObject defaultObject()
{
    return QJsonObject{{QStringLiteral("Version"), 1}};
}

// Qt's text date of a UTC time ("Tue Nov 14 22:13:20 2023 GMT"), in the C
// locale: Qt writes Qt::TextDate in the default locale ("Di. Nov. 14 ..."
// under a German one), which its own parser then cannot read back.
QString textDate(const QDateTime& utc)
{
    return QLocale::c().toString(utc, QStringLiteral("ddd MMM d HH:mm:ss yyyy")) + QStringLiteral(" GMT");
}

} // namespace

PeerStats::PeerStats(const QDir& dataDirectory, RPC::Hub& hub, QObject* parent)
    : QObject(parent),
      _hub(hub),
      _dataDir(dataDirectory.filePath(QStringLiteral("peerStats")))
{
    if (!_dataDir.exists() && !DurableFile::makeDirectories(_dataDir.path()).isEmpty())
        LOG_ERROR("Can't create directory.", _dataDir.path());
    connect(&_hub, &Packet::Hub::disconnected, this, &PeerStats::updateLastSeen);
}

PeerStats::~PeerStats()
{
    for (const PeerKey& peer : _hub.connectedPeers(false))
        updateLastSeen(peer);
}

QString PeerStats::fileName(const PeerKey& peer) const
{
    return _dataDir.filePath(peer.encodeBase64() + QStringLiteral(".json"));
}

QJsonObject PeerStats::load(const PeerKey& peer) const
{
    const auto cached = _cache.constFind(peer);
    if (cached != _cache.constEnd())
        return *cached;
    const QJsonObject fallback = defaultObject();
    QFile file(fileName(peer));
    if (!file.exists()) {
        _cache.insert(peer, fallback);
        return fallback;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR("Couldn't open file.", file.fileName());
        _cache.insert(peer, fallback);
        return fallback;
    }
    const QByteArray content = file.read(maxFileSize + 1);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (content.size() > maxFileSize) {
        error.error = QJsonParseError::DocumentTooLarge;
    }
    if (error.error != QJsonParseError::NoError) {
        LOG_ERROR("Couldn't parse json.", error.errorString());
        return fallback;
    }
    const QJsonObject object = document.isObject() ? document.object() : QJsonObject();
    _cache.insert(peer, object);
    return object;
}

bool PeerStats::store(const PeerKey& peer, const QJsonObject& object)
{
    _cache.insert(peer, object);
    // A full disk or a power cut leaves the old file or the new one, never a
    // short one: the data is synced before the rename, the folder after it.
    const QString error = DurableFile::replace(fileName(peer), QJsonDocument(object).toJson(), 0644);
    if (error.startsWith(QLatin1String("Could not create"))) {
        LOG_ERROR("Couldn't open file.", fileName(peer));
        return false;
    }
    if (!error.isEmpty()) {
        LOG_ERROR("Couldn't write file: {error}", error);
        return false;
    }
    return true;
}

QDateTime PeerStats::lastSeen(const PeerKey& peer) const
{
    QMutexLocker locker(&_mutex);
    if (_hub.isConnectedTo(peer))
        return QDateTime::currentDateTimeUtc();
    const QJsonObject object = load(peer);
    const auto seen = object.constFind(QStringLiteral("LastSeen"));
    if (seen == object.constEnd())
        return {};
    // Written for a UTC time, the text ends in " GMT" and reads back as UTC.
    QDateTime time = QDateTime::fromString(seen->toString(), Qt::TextDate);
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time;
}

void PeerStats::updateLastSeen(const PeerKey& peer)
{
    QMutexLocker locker(&_mutex);
    QJsonObject object = load(peer);
    object.insert(QStringLiteral("LastSeen"), textDate(QDateTime::currentDateTimeUtc()));
    store(peer, object);
}
