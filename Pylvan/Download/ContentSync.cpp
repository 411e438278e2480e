/*
 * Holds the state a download job shares with its strategy: the remotes with the bytes each
 * delivered, a cursor over them, and the future that carries the outcome. nextPeer() reads the
 * remote at the cursor and moves it on; currentPeer() looks one step back. The failure paths here
 * all end in fail(), which leaves a finished future as it is.
 */
#include "Pylvan/Download/ContentSync.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Cryptography/ConvergentEncryption.h"
#include "Wemba/Serialization/RollingHashChunker.h"

#include <QStringList>

#include <algorithm>

ContentSync::ContentSync(const ProjectStoreType& storeType, const List<PeerKey>& remotes, const QString& subject)
    : _futureInterface(QFutureInterfaceBase::Throttled)
    , _storeType(storeType)
    , _remotes(toRemotesList(remotes))
    , _subject(subject)
{
    _futureInterface.setProgressRange(0, 100);
}

ContentSync::~ContentSync()
{
    fail(QStringLiteral("Aborted"));
}

long long ContentSync::largestValueBytes()
{
    constexpr long long chunk = (long long)RollingHashChunker::maximumChunkSizeLimit;
    // The division drops a partial last segment, so the + 1 counts it: 2.5 segments need 3 tags.
    // An exact multiple gets one tag to spare, which only loosens the bound.
    constexpr long long tags = (chunk / ConvergentEncryption::segmentSize + 1) * ConvergentEncryption::tagBytes;
    // Room for the chunk's type identifier and the encryption's header.
    constexpr long long headers = 4096;
    return chunk + tags + headers;
}

void ContentSync::refuseOversized(const QByteArray& value)
{
    if ((long long)value.size() > largestValueBytes())
        throw RuntimeException(QStringLiteral("The value is larger than the largest chunk a store takes."),
                               {{QStringLiteral("size"), QString::number(value.size())}}, HERE);
}

unsigned long ContentSync::size() const
{
    return 0;
}

QString ContentSync::failureText(const Exception& e)
{
    QStringList parts;
    for (const EventLog::Frame& frame : e.event().frames()) {
        const QString description = frame.description();
        // Only neighbours are compared: frames "a", "a", "b" give "a: b", while "a", "b", "a"
        // keeps all three.
        if (!description.isEmpty() && (parts.isEmpty() || parts.last() != description))
            parts.append(description);
    }
    return parts.join(QStringLiteral(": "));
}

void ContentSync::processFailure(const QByteArray& key, const QString& message)
{
    Q_UNUSED(key);
    if (INVARIANT_FAILED(_futureInterface.isFinished()))
        return;
    fail(message);
}

QFuture<void> ContentSync::future() const
{
    return const_cast<QFutureInterface<void>&>(_futureInterface).future();
}

bool ContentSync::isFinished() const
{
    return _futureInterface.isFinished();
}

std::optional<PeerKey> ContentSync::nextPeer()
{
    if (_current >= std::size_t(_remotes.size()))
        return std::nullopt;
    // The cursor stops at the list's size: with two remotes it goes 0, 1, 2 and stays there, so a
    // remote appended later sits at index 2 and comes next.
    return std::get<0>(_remotes.at(int(_current++)));
}

std::optional<PeerKey> ContentSync::nextPeerDeferring(const std::function<bool(const PeerKey&)>& deferred)
{
    // Only the part from the cursor on is reordered, so currentPeer() keeps its answer. With A
    // handed out and B, C, D left, deferring B gives C, D, B.
    if (_current < std::size_t(_remotes.size()))
        std::stable_partition(_remotes.begin() + int(_current), _remotes.end(),
                              [&deferred](const Remote& remote) { return !deferred(std::get<0>(remote)); });
    return nextPeer();
}

std::optional<PeerKey> ContentSync::currentPeer() const
{
    if (_remotes.isEmpty())
        return std::nullopt;
    if (_current == 0)
        return std::get<0>(_remotes.first());
    return std::get<0>(_remotes.at(int(_current - 1)));
}

void ContentSync::addRemote(const PeerKey& remote)
{
    // A cursor at the end is at the new remote once it is appended.
    _remotes.append(Remote(remote, 0));
}

void ContentSync::addBytes(const PeerKey& remote, const unsigned long& bytes)
{
    for (Remote& entry : _remotes) {
        if (std::get<0>(entry) == remote) {
            std::get<1>(entry) += bytes;
            // Stopping here keeps a remote listed twice from being credited twice. A remote that
            // is not listed changes nothing.
            return;
        }
    }
}

List<PeerKey> ContentSync::remotes(bool deliveringOnly) const
{
    List<PeerKey> result;
    for (const Remote& entry : _remotes) {
        if (!deliveringOnly || std::get<1>(entry) != 0)
            result.append(std::get<0>(entry));
    }
    return result;
}

void ContentSync::abort()
{
    fail(QStringLiteral("Aborted"));
}

List<ContentSync::Remote> ContentSync::toRemotesList(const List<PeerKey>& remotes)
{
    List<Remote> result;
    for (const PeerKey& remote : remotes)
        result.append(Remote(remote, 0));
    return result;
}

void ContentSync::fail(const QString& message)
{
    if (_futureInterface.isFinished())
        return;
    // The exception goes in before the finish: QFutureInterface ignores an exception reported once
    // it is finished.
    _futureInterface.reportException(RuntimeException(message, {}, HERE));
    _futureInterface.reportFinished();
}
