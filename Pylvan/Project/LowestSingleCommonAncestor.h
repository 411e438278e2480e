#pragma once

#include "Pylvan/Project/ProjectVersion.h"

// The lowest single common ancestor of a set of versions, the heads: the
// version nearest to the heads through which every line of descent from
// every head passes (a line starts at a head and follows parent links to a
// version without parents). A version on only one of two merged branches is
// a common ancestor but not a single one: the other branch's lines go around
// it.
//
// The search runs at construction. It takes the versions reachable from the
// heads highest generation first (ProjectVersion::generation(): a version
// comes after every version above it), and counts the parent links that
// leave the versions taken so far. The first version that every such link
// enters, once every head has been taken and no line has ended among them,
// is the answer: every line from a head stays among the versions taken until
// it reaches that version. Each version above the answer is taken once, so
// the search costs the versions above the answer (times the logarithm of the
// queue's size), however uneven the lines; working out generations walks a
// version's history once per version object.
//
// The graph is read only through ProjectVersion::parents() and generation().
// Not thread-safe; an object serves one query.
class LowestSingleCommonAncestor {
public:
    // Throws RuntimeException "Lowest single common ancestor method needs at
    // least two versions for input." for fewer than two heads and "Lowest
    // single common ancestor not found." when the heads' lines do not all
    // pass through one version (they end in different first versions);
    // failures of parents() and generation() pass through.
    explicit LowestSingleCommonAncestor(const Set<ProjectVersionPtr>& heads);

    // The search; stops at the answer and never takes a version below it.
    static ProjectVersionPtr find(const Set<ProjectVersionPtr>& heads);

    ProjectVersionPtr ancestor() const { return _ancestor; }

    // The heads that are not ancestors of other heads, without the ancestor.
    Set<ProjectVersionPtr> trimmedHeads() const;

    // Every version on a line from the given heads strictly above the
    // ancestor, without those heads. The heads must be among the heads given
    // at construction, else RuntimeException "Provided head version is not
    // part of the initially provided heads.".
    Set<ProjectVersionPtr> descendants(const Set<ProjectVersionPtr>& heads) const;
    Set<ProjectVersionPtr> descendants() const;
    Set<ProjectVersionPtr> descendants(const ProjectVersionPtr& head) const;

private:
    Set<ProjectVersionPtr> _heads;
    ProjectVersionPtr _ancestor;
};
