#pragma once

#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Serialization/ContentAddressed/Reader.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Encoder.h"

#include <QByteArray>

#include <optional>
#include <tuple>

class ProjectStore;

// A file a version adds: its 64-byte content key and its size in bytes.
using DeltaEntry = std::tuple<QByteArray, unsigned long long>;

// Walks the directory listings under a root listing key (64 bytes: in the
// metadata domain; otherwise one marker byte, then a key of the metacontent
// domain), skipping listings in known or already collected. The storage keys
// of the listings' own chunks go into collected; file keys too, or, with a
// file list, every file that known does not hold is appended to it instead.
void collectNewKeys(ProjectStore& store, const QByteArray& rootKey, const Set<QByteArray>& known,
                    Set<QByteArray>& collected, List<DeltaEntry>* files);

// The files the version adds relative to all of its parents, in the order of
// a depth-first walk of its tree; empty when a parent has the same tree.
// Throws RuntimeException "Root key is empty" when a tree to walk has no key.
List<DeltaEntry> listingDelta(ProjectStore& store, const ProjectVersionPtr& version);

// The 32-byte storage keys of every content chunk a version adds, page by
// page: the files of the version's delta, each descended into lazily, a meta
// chunk's children last-first. A chunk that is not stored here is yielded
// without its subtree. Needs the project's content key.
class ProjectVersionKeysIterator {
public:
    // Computes the delta; failures of the stores and the walk propagate.
    ProjectVersionKeysIterator(ProjectStore& store, const ProjectVersionPtr& version);

    // At most maximum distinct keys; empty once the iteration is over, and
    // from then on. Throws RuntimeException "Maximum needs to be at least 1
    // or higher." for 0.
    Set<QByteArray> nextKeys(unsigned int maximum);

private:
    List<DeltaEntry> _pending;
    std::optional<ContentAddressed::Reader> _reader;
    std::optional<EncryptedContentAddressed::Encoder> _encoder;
};
