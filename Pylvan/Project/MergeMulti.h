#pragma once

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/Model/ProjectVersionObject.h"

#include <QList>
#include <QString>

#include <functional>

class ProjectStore;

// The deterministic merge of concurrent head versions: every device that
// merges the same heads builds the same merge version, byte for byte, so a
// merge version needs no signature and others check it by building it again.
//
// A value that every version has (the name, the description, the entry at
// one path of the tree) is a feature. Its merge looks, on every line from the
// heads down to their lowest single common ancestor (the base), for the
// first version that changed the value; when those versions disagree, a
// resolver with fixed rules decides. No result depends on the iteration
// order of a set or on object addresses.
class MergeMulti {
public:
    // A file at one path that a merge left out for another side's entry: of
    // two concurrent edits of a file the larger (then the later, then the
    // greater content key) is kept, and a file that replaced a directory
    // loses to an edit inside it. `kept` is a version whose entry the merge
    // took and `holder` one that still holds the file left out (of several,
    // those with the smallest version ids). A deletion that loses is not one:
    // nothing is left out.
    struct DroppedEdit {
        QString path;
        ProjectVersionPtr kept;
        ProjectVersionPtr holder;
    };

    // The versions nearest to the heads, on the lines down to the base, for
    // which changed holds, reduced to those that are not ancestors of others.
    // Each version is examined once, however many lines reach it.
    static Set<ProjectVersionPtr> featureHeads(const ProjectVersionPtr& base, const Set<ProjectVersionPtr>& heads,
                                               const std::function<bool(const ProjectVersionPtr&)>& changed);

    // The merged value of a feature: the base's when no head changed it, the
    // changed versions' when they agree (entries agree when they are one
    // object), otherwise what resolve decides over the changed versions.
    template <typename T>
    static T mergeFeature(const ProjectVersionPtr& base, const Set<ProjectVersionPtr>& heads,
                          const std::function<T(const ProjectVersionPtr&)>& feature,
                          const std::function<T(const Set<ProjectVersionPtr>&)>& resolve);

    // The merged root directory of the heads' trees, merged path by path. A
    // modification beats a deletion; of two files the larger, then the later,
    // then the greater content key wins; a directory beats a file; of two
    // directories the one with more entries, then the later, then the greater
    // encoding gives the merged (new, empty) directory its name and time.
    // The files left out are appended to `dropped` when given, in the order
    // the paths are merged (shorter first). Throws RuntimeException.
    static std::shared_ptr<const Dir> mergeDirs(const ProjectVersionPtr& base, const Set<ProjectVersionPtr>& heads,
                                                QList<DroppedEdit>* dropped = nullptr);

    // Builds, stores (uncommitted, in the metadata domain) and returns the
    // unsigned merge version of the heads; the object of the one head left
    // when all others are its ancestors, with nothing stored. The files the
    // merged tree leaves out are appended to `dropped` when given (see
    // mergeDirs); the result does not depend on it. Throws RuntimeException.
    static ProjectVersionObject merge(const Set<ProjectVersionPtr>& heads, ProjectStore& store,
                                      QList<DroppedEdit>* dropped = nullptr);

    // Whether a received merge version is what this device builds from its
    // parents; a difference only in directory times that a version between
    // the parents' common ancestor and the parents carries is accepted too.
    // Throws RuntimeException for fewer than two parents and when the
    // rebuild fails.
    static bool acceptableMerge(const ProjectVersion& merge, ProjectStore& store);

    // The resolver of names and descriptions: the longest name of the
    // versions, the greatest of equal length.
    static QString resolveName(const Set<ProjectVersionPtr>& versions);
    // The resolver of the entries at one path.
    static EntryPtr resolveEntry(const Set<ProjectVersionPtr>& versions,
                                 const std::function<EntryPtr(const ProjectVersionPtr&)>& feature);
};
