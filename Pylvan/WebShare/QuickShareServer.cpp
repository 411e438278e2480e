/*
 * Answers metadata and data requests for shared files from the projects in this device's database.
 * Both handlers take the same path: decode the ticket, check it against the project's state and
 * reading rights, then settle on a version. An empty etag selects the head; otherwise the download
 * cache is asked first and the history is walked only on a miss, after which the result is cached.
 * The metadata handler then reads the version's tree directly, while the data handler opens the
 * file through a temporary view. The cache and both handlers rely on the server's mutex, which the
 * helpers below do not take themselves.
 */
#include "Pylvan/WebShare/QuickShareServer.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Constants.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableVersion.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/Merkle/Reader.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>

#include <vector>

namespace {

// These texts travel in the error field of an answer, next to the status code.
const char quickShareExpiredText[] = "The link has expired, please ask the other person to share the file again.";
const char quickShareUnknownProjectText[] = "The requested project doesn't exist.";
const char quickShareJoiningText[] = "The server is still joining the project, please try again later.";
// The first placeholder takes a verb phrase such as "has left"; checkTicket fills the second with
// an empty string, giving "reinvite the server".
const char quickShareStateText[] = "The server %1 the project, therefore downloading a file is not possible, please "
                                   "ask the other person to reinvite%2 the server in the project.";
const char quickShareInternalErrorText[] = "Internal server error.";
const char quickShareNotAllowedText[] =
    "The server is the project, but is not allowed to read files from the project anymore, therefore downloading a "
    "file is not possible, please ask the project administrator to reinstate the reading rights of the server.";
const char quickShareNoVersionText[] =
    "Could not get a version for your file, perhaps this server is shutting down for maintainance.";
const char quickShareEtagMatchFailedText[] = "No etag match found, does the file even exist?";
const char quickShareFileNotFoundText[] = "The requested file could not be found, perhaps it has been deleted?";

// Logs a text that is no template of the source, such as an exception's
// message.
void quickShareLogText(Severity severity, const QString& text, const char* function, int line)
{
    _log->log(severity, text, function, line, {});
}

QuickShareFileMetadataResponse quickShareMetadataAnswer(QuickShareStatusCode status, const QString& error)
{
    QuickShareFileMetadataResponse answer;
    answer.statusCode(status);
    answer.error(error);
    return answer;
}

QuickShareFileDataResponse quickShareDataAnswer(QuickShareStatusCode status, const QString& error)
{
    QuickShareFileDataResponse answer;
    answer.statusCode(status);
    answer.error(error);
    return answer;
}

// Whether the version's entry at the path is a file with the etag; a tree
// that cannot be read has no entry there.
bool quickShareVersionHasEtag(const ProjectVersion& version, const QString& filePath, const QByteArray& etag)
{
    EntryPtr entry;
    try {
        const std::shared_ptr<const Dir> root = version.root();
        if (root)
            entry = root->entryFromPath(filePath);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Failed to get entry from version.", e.message());
        // Returning false instead of passing the exception on lets the history walk continue with
        // the other versions.
        return false;
    }
    if (!entry || !entry->isValid() || !entry->isFile())
        return false;
    // The content key is available through File only, hence the cast on top of the isFile test.
    const File* file = dynamic_cast<const File*>(entry.get());
    return file && QuickShareServer::etagOf(file->contentKey()) == etag;
}

} // namespace

// Entries are inserted with cost 1, so the maximum cost is simply the number of tickets kept.
QuickShareServer::DownloadCache::DownloadCache() : _tickets(maxTickets) {}

QByteArray QuickShareServer::DownloadCache::getVersionIdByEtag(const QByteArray& ticket, const QByteArray& etag) const
{
    EtagVersions* versions = _tickets.object(QCryptographicHash::hash(ticket, QCryptographicHash::Keccak_256));
    if (!versions)
        return QByteArray();
    const QByteArray* id = versions->object(etag);
    // Returns a copy, because the cache owns the stored array and a later insertion may free it.
    return id ? *id : QByteArray();
}

void QuickShareServer::DownloadCache::addVersionId(const QByteArray& ticket, const QByteArray& etag,
                                                   const QByteArray& versionId)
{
    // QCache takes ownership of inserted objects, so neither the table nor the id is deleted here.
    auto* versions = new EtagVersions(maxEtagsPerTicket);
    versions->insert(etag, new QByteArray(versionId), 1);
    // Replaces and frees the ticket's earlier table.
    _tickets.insert(QCryptographicHash::hash(ticket, QCryptographicHash::Keccak_256), versions, 1);
}

// The database is kept by reference and has to outlive the server.
QuickShareServer::QuickShareServer(const PeerKey& self, ProjectDatabase& projectDatabase,
                                   std::optional<Packet::Lease> lease, QObject* parent)
    : RPC::Server(parent), _self(self), _projectDatabase(projectDatabase), _lease(std::move(lease))
{
}

QuickShareServer::~QuickShareServer() = default;

PeerKey QuickShareServer::servicePeerKey()
{
    return PublicKey::fromBase64(QLatin1String(PylvanConstants::builtInQuickShareServiceKey));
}

// The handlers capture this, so the server must stay alive as long as the map can call them.
void QuickShareServer::expose(RPC::Protocol::Map& map)
{
    map.addAsync<GetFileMetadata>([this](const PeerKey& remote, const QuickShareFileMetadataRequest& request) {
        return getFileMetaData(remote, request);
    });
    map.addAsync<GetFileData>([this](const PeerKey& remote, const QuickShareFileDataRequest& request) {
        return getFileData(remote, request);
    });
}

// The same digest is announced in answers and compared during the history walk. Both uses must
// change together, or etags that requesters already hold would stop matching.
QByteArray QuickShareServer::etagOf(const QByteArray& contentKey)
{
    return QCryptographicHash::hash(contentKey, QCryptographicHash::Keccak_256);
}

// The same test as the handlers use, with the project dropped.
std::pair<QuickShareStatusCode, QString> QuickShareServer::isTicketValid(const QuickShareTicket& ticket) const
{
    QSharedPointer<Project> project;
    return checkTicket(ticket, project);
}

// The tests run in order and the first failure decides the answer: expiry, known project,
// membership state, reading rights. The project is handed out only together with ok, so callers
// must look at the status before using it.
std::pair<QuickShareStatusCode, QString> QuickShareServer::checkTicket(const QuickShareTicket& ticket,
                                                                       QSharedPointer<Project>& project) const
{
    if (ticket.isExpired(QDateTime::currentDateTimeUtc()))
        return {QuickShareStatusCode::expired, QString::fromLatin1(quickShareExpiredText)};
    ProjectDescriptor* descriptor = _projectDatabase.projectDescriptorByUuid(ticket.projectUuid());
    if (!descriptor)
        return {QuickShareStatusCode::unknownProject, QString::fromLatin1(quickShareUnknownProjectText)};

    // Stays null only for an active project; a set verb means that the ticket is refused below.
    const char* stateVerb = nullptr;
    switch (descriptor->state()) {
    case ProjectDescriptor::Joining:
        return {QuickShareStatusCode::waiting, QString::fromLatin1(quickShareJoiningText)};
    case ProjectDescriptor::Active:
        break;
    case ProjectDescriptor::Left:
        stateVerb = "has left";
        break;
    case ProjectDescriptor::Kicked:
        stateVerb = "was kicked from";
        break;
    case ProjectDescriptor::Removing:
        stateVerb = "has removed";
        break;
    case ProjectDescriptor::Idle:
    default:
        stateVerb = "is not part of";
        break;
    }
    if (stateVerb)
        return {QuickShareStatusCode::invalid,
                QString::fromLatin1(quickShareStateText).arg(QString::fromLatin1(stateVerb), QString())};

    project = descriptor->project();
    // An active descriptor is expected to have a project, so this case is logged as a bug and
    // answered as an internal error, not as a fault of the ticket.
    if (project.isNull()) {
        _writeLogAndReturnTrue(*_log, __PRETTY_FUNCTION__, __LINE__, QStringLiteral("descriptor->project().isNull()"));
        LOG_BUG("Project is null while project descriptor is active");
        return {QuickShareStatusCode::internalError, QString::fromLatin1(quickShareInternalErrorText)};
    }
    // Asked anew for each request, so a change to this device's rights counts from the next
    // request on, even for a ticket served before.
    const AccessControl accessControl = project->accessControl();
    if (accessControl.mayReadProject(_self))
        return {QuickShareStatusCode::ok, QString()};
    _log->log(Severity::Warning, accessControl.prettyPrint(), __PRETTY_FUNCTION__, __LINE__,
              QMap<QString, QVariant>{{QStringLiteral("_self.toTag()"), _self.toTag()}});
    // Takes back the project assigned above, so that a refusal leaves the caller with none.
    project.reset();
    return {QuickShareStatusCode::invalid, QString::fromLatin1(quickShareNotAllowedText)};
}

// Costly for a long history, since it may read the tree of each version it reaches; the handlers
// therefore call it only after a cache miss.
QByteArray QuickShareServer::getVersionIdByEtag(const QByteArray& etag, const QString& filePath,
                                                const QDateTime& since, const QSharedPointer<Project>& project) const
{
    const ProjectVersionPtr head = project->headVersion();
    if (!head)
        return QByteArray();
    // The walk needs a counter, but its value is not used here.
    int visited = 0;
    return findVersionWithEtag(etag, filePath, since, head, visited);
}

QByteArray QuickShareServer::findVersionWithEtag(const QByteArray& etag, const QString& filePath,
                                                 const QDateTime& since, const ProjectVersionPtr& start, int& visited)
{
    // Depth first as a recursion would go, on a stack of our own so that a
    // long history cannot exhaust the thread's; a version reached again along
    // another path gave nothing the first time and is not examined again.
    QSet<QByteArray> seen;
    std::vector<ProjectVersionPtr> pending{start};
    while (!pending.empty()) {
        const ProjectVersionPtr version = pending.back();
        pending.pop_back();
        // The test is made when a version is taken off the stack, because one version can be
        // waiting there twice. With a head whose parents A and B share the parent C, C is examined
        // after A, pushed again by B and then skipped, which makes four versions visited.
        if (!version || seen.contains(version->versionId()))
            continue;
        seen.insert(version->versionId());
        ++visited;
        if (quickShareVersionHasEtag(*version, filePath, etag))
            return version->versionId();
        std::vector<ProjectVersionPtr> parents;
        for (const ProjectVersionPtr& parent : version->parents()) {
            // Cuts off the older parent together with the history reachable only through it. A
            // parent exactly as old as since is kept, and the starting version itself is not
            // tested against since.
            if (parent->timestamp() < since)
                continue;
            // Gathered first and pushed in reverse, because the stack hands out its last element:
            // parents A, B are pushed as B, A, so A and its ancestors come before B.
            parents.push_back(parent);
        }
        // The first parent is examined first.
        pending.insert(pending.end(), parents.rbegin(), parents.rend());
    }
    return QByteArray();
}

// Each call builds a new view that the caller owns. Being virtual, it lets a subclass supply a
// different Mountable.
std::unique_ptr<Mountable> QuickShareServer::makeVersionView(const ProjectVersionPtr& version,
                                                             const Merkle::Reader& reader) const
{
    return std::make_unique<MountableVersion>(version, reader);
}

// The calling peer is ignored: what may be read depends on the ticket and on this device's own
// rights.
QuickShareFileMetadataResponse QuickShareServer::getFileMetaData(const PeerKey&,
                                                                 const QuickShareFileMetadataRequest& request)
{
    QMutexLocker locker(&_mutex);
    try {
        const QuickShareTicket ticket = QuickShareTicket::deserialize(request.ticket(), _projectDatabase);
        QSharedPointer<Project> project;
        const std::pair<QuickShareStatusCode, QString> validity = checkTicket(ticket, project);
        if (validity.first != QuickShareStatusCode::ok)
            return quickShareMetadataAnswer(validity.first, validity.second);

        ProjectVersionPtr version;
        if (request.etag().isEmpty()) {
            version = project->headVersion();
        } else {
            // A hit replaces the walk, but the ticket and rights checks above have already run for
            // this request.
            const QByteArray cached = _downloadCache.getVersionIdByEtag(request.ticket(), request.etag());
            if (!cached.isEmpty()) {
                version = project->getVersionById(cached);
            } else {
                // A failure during the walk is answered as internalError; without this inner
                // handler the outer one would report it as invalid.
                try {
                    const QByteArray walked =
                        getVersionIdByEtag(request.etag(), ticket.filePath(), ticket.creationDate(), project);
                    if (!walked.isEmpty()) {
                        version = project->getVersionById(walked);
                        _downloadCache.addVersionId(request.ticket(), request.etag(), walked);
                    }
                } catch (const RuntimeException& e) {
                    quickShareLogText(Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__);
                    return quickShareMetadataAnswer(QuickShareStatusCode::internalError,
                                                    QString::fromLatin1(quickShareNoVersionText));
                }
            }
        }
        // Also reached when no etag was asked for and the project has no head version.
        if (!version)
            return quickShareMetadataAnswer(QuickShareStatusCode::etagMatchFailed,
                                            QString::fromLatin1(quickShareEtagMatchFailedText));

        EntryPtr entry;
        try {
            const std::shared_ptr<const Dir> root = version->root();
            if (root)
                entry = root->entryFromPath(ticket.filePath());
        } catch (const RuntimeException& e) {
            quickShareLogText(Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__);
            return quickShareMetadataAnswer(QuickShareStatusCode::internalError,
                                            QStringLiteral("Failed to get file from project."));
        }
        if (!entry || !entry->isValid())
            return quickShareMetadataAnswer(QuickShareStatusCode::invalid,
                                            QString::fromLatin1(quickShareFileNotFoundText));
        if (entry->isDir())
            return quickShareMetadataAnswer(QuickShareStatusCode::invalid,
                                            QStringLiteral("The requested file is a directory."));

        QuickShareFileMetadataResponse answer;
        // Only the last path component is sent: "docs/report.pdf" becomes "report.pdf".
        answer.fileName(QFileInfo(ticket.filePath()).fileName());
        const File* file = dynamic_cast<const File*>(entry.get());
        // Neither a directory nor a usable file. The cast must have succeeded before the content
        // key is read below.
        if (!entry->isFile() || !file) {
            _writeLogAndReturnTrue(*_log, __PRETTY_FUNCTION__, __LINE__, QStringLiteral("!entry->isFile()"));
            LOG_BUG("Entry doesn't point to a file when it should.");
            answer.statusCode(QuickShareStatusCode::internalError);
            answer.error(QStringLiteral("Entry doesn't point to a file when it should."));
            return answer;
        }
        answer.fileSize(qint64(entry->filesize()));
        // A requester can send this etag with its data requests to keep reading the same content
        // when the head moves on.
        answer.etag(etagOf(file->contentKey()));
        answer.statusCode(QuickShareStatusCode::ok);
        return answer;
    } catch (const RuntimeException& e) {
        // Catches what the inner handlers leave, such as a ticket that does not decode, so that
        // the requester gets a status instead of an RPC error.
        return quickShareMetadataAnswer(QuickShareStatusCode::invalid, e.message());
    }
}

// Serves one range per request and keeps no open file between requests, so each call repeats the
// ticket check and opens the file again.
QuickShareFileDataResponse QuickShareServer::getFileData(const PeerKey&, const QuickShareFileDataRequest& request)
{
    QMutexLocker locker(&_mutex);
    const QuickShareTicket ticket = QuickShareTicket::deserialize(request.ticket(), _projectDatabase);
    QSharedPointer<Project> project;
    const std::pair<QuickShareStatusCode, QString> validity = checkTicket(ticket, project);
    if (validity.first != QuickShareStatusCode::ok)
        return quickShareDataAnswer(validity.first, validity.second);
    // Any peer chooses the length, and the whole of it is allocated at once.
    const qint64 length = request.length();
    const qint64 offset = request.offset();
    // The upper limit is inclusive: 4194304 bytes are served, 4194305 are refused. It also keeps
    // the later conversions of the length to int lossless. A length of zero passes and yields
    // empty content with status ok.
    if (length < 0 || offset < 0 || length > maxDataLength)
        return quickShareDataAnswer(QuickShareStatusCode::invalidArgument, QStringLiteral("Invalid argument."));

    // Deleted on this thread before the answer goes: a pool thread runs no
    // event loop that would carry out a deferred deletion.
    std::unique_ptr<Mountable> view;
    if (request.etag().isEmpty()) {
        const ProjectVersionPtr head = project->headVersion();
        if (head)
            view = makeVersionView(head, project->store().content(true).merkle().reader());
    } else {
        try {
            QByteArray id = _downloadCache.getVersionIdByEtag(request.ticket(), request.etag());
            // Remembers whether the id came from the walk, since a cached id need not be stored
            // again.
            const bool walked = id.isEmpty();
            if (walked)
                id = getVersionIdByEtag(request.etag(), ticket.filePath(), ticket.creationDate(), project);
            if (!id.isEmpty()) {
                const ProjectVersionPtr version = project->getVersionById(id);
                view = makeVersionView(version, project->store().content(true).merkle().reader());
                // Stored only once the view exists, so an id whose view could not be built is not
                // cached.
                if (walked)
                    _downloadCache.addVersionId(request.ticket(), request.etag(), id);
            }
        } catch (const RuntimeException& e) {
            quickShareLogText(Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__);
            return quickShareDataAnswer(QuickShareStatusCode::internalError,
                                        QString::fromLatin1(quickShareNoVersionText));
        }
    }
    // Reached with no head version, or when no version in the walked history has the etag.
    if (!view)
        return quickShareDataAnswer(QuickShareStatusCode::etagMatchFailed,
                                    QString::fromLatin1(quickShareEtagMatchFailedText));

    const QString path = ticket.filePath();
    // Looked up before opening, so that a missing file and a directory get their own answers; the
    // key it holds also supplies the etag at the end.
    const std::optional<Stat> stat = view->statEntry(path);
    if (!stat)
        return quickShareDataAnswer(QuickShareStatusCode::invalid, QString::fromLatin1(quickShareFileNotFoundText));
    if (stat->type == Stat::Dir)
        return quickShareDataAnswer(QuickShareStatusCode::invalid, QStringLiteral("The requested file is not a file"));

    Mountable::FileHandle handle = 0;
    try {
        handle = view->openFile(path, Mountable::ReadOnly);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Can't open file.", e.message());
        return quickShareDataAnswer(QuickShareStatusCode::internalError,
                                    QStringLiteral("The requested file could not be opened."));
    }

    QuickShareFileDataResponse answer;
    // Left unfilled to save clearing it: each byte is either written by a read or cut off before
    // the buffer is sent.
    QByteArray buffer(int(length), Qt::Uninitialized);
    quint64 position = quint64(offset);
    qint64 left = length;
    // A read may return less than asked for. With 262144 bytes wanted and 200000 delivered,
    // position advances by 200000, left becomes 62144 and the next read writes from byte 200000 of
    // the buffer.
    while (left > 0) {
        const qint64 count = view->read(handle, position, quint64(left), buffer.data() + (length - left));
        // Zero and negative counts both end the request. If 100 bytes were wanted and 60 arrived,
        // the buffer is cut to 60, the text says 40 bytes left, and the partial content goes out
        // under outOfData without an etag.
        if (count < 1) {
            buffer.truncate(int(length - left));
            view->close(handle);
            answer.statusCode(QuickShareStatusCode::outOfData);
            answer.error(QStringLiteral("Error reading file, %1 bytes left.").arg(left));
            answer.content(buffer);
            return answer;
        }
        position += quint64(count);
        left -= count;
    }
    view->close(handle);
    answer.content(buffer);
    // Hashing an empty key would still give a digest that looks like a real etag, so the field is
    // left unset instead.
    if (!stat->key.isEmpty())
        answer.etag(etagOf(stat->key));
    answer.statusCode(QuickShareStatusCode::ok);
    return answer;
}
