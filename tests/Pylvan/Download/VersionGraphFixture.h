#pragma once

// Version graphs in memory for the head iterators' tests, and helpers that
// drive an iterator the way the content downloader does.

#include "Pylvan/Download/HeadIteratorInterface.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/Project/MemoryVersionSource.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <gtest/gtest.h>

#include <QFuture>
#include <QList>

#include <functional>
#include <memory>

namespace VersionGraph {

using TestSupport::MemoryVersionSource;

inline Set<ProjectVersionPtr> setOf(const QList<ProjectVersionPtr>& versions)
{
    return Set<ProjectVersionPtr>(versions.begin(), versions.end());
}

inline PeerKey peer(char tag)
{
    static QHash<char, PeerKey> keys;
    if (!keys.contains(tag))
        keys.insert(tag, PeerKey(PrivateKey::random().publicKey()));
    return keys.value(tag);
}

inline Set<PeerKey> peersOf(const QByteArray& tags)
{
    Set<PeerKey> peers;
    for (const char tag : tags)
        peers.insert(peer(tag));
    return peers;
}

// Shared history with a fork and a merge:
//
//   R <- S1 <- S2 <- A1 <- A2 <-+- M <- C
//                 \             |
//                  +--- B1 <----+
//
// S1 and S2 are the history A2 and B1 share; M merges A2 and B1.
class ForkedHistory : public ::testing::Test {
protected:
    std::shared_ptr<MemoryVersionSource> source = MemoryVersionSource::create();
    ProjectVersionPtr r = source->add("R", {});
    ProjectVersionPtr s1 = source->add("S1", {r});
    ProjectVersionPtr s2 = source->add("S2", {s1});
    ProjectVersionPtr a1 = source->add("A1", {s2});
    ProjectVersionPtr a2 = source->add("A2", {a1});
    ProjectVersionPtr b1 = source->add("B1", {s2});
    ProjectVersionPtr m = source->add("M", {a2, b1});
    ProjectVersionPtr c = source->add("C", {m});

    // The version of an id of this graph.
    ProjectVersionPtr v(const QByteArray& id) { return source->getVersionById(id); }
};

// Drives the iterator from First until it gives null, answering each version
// with what `answer` says (Success when not given); the ids handed out.
inline QList<QByteArray> walk(HeadIteratorInterface& iterator,
                              const std::function<HeadIteratorInterface::Result(const QByteArray&)>& answer = {})
{
    QList<QByteArray> ids;
    ProjectVersionPtr version = iterator.next(HeadIteratorInterface::First);
    while (version) {
        ids.append(version->versionId());
        if (ids.size() > 100000) {
            ADD_FAILURE() << "The walk does not end";
            break;
        }
        version = iterator.next(answer ? answer(version->versionId()) : HeadIteratorInterface::Success);
    }
    return ids;
}

} // namespace VersionGraph
