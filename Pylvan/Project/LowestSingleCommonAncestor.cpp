#include "Pylvan/Project/LowestSingleCommonAncestor.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QHash>

#include <queue>
#include <vector>

LowestSingleCommonAncestor::LowestSingleCommonAncestor(const Set<ProjectVersionPtr>& heads)
    : _heads(heads), _ancestor(find(heads))
{
}

ProjectVersionPtr LowestSingleCommonAncestor::find(const Set<ProjectVersionPtr>& heads)
{
    if (heads.size() < 2)
        throw RuntimeException("Lowest single common ancestor method needs at least two versions for input.", {},
                               HERE);

    struct Queued {
        quint64 generation;
        ProjectVersionPtr version;
        bool operator<(const Queued& other) const { return generation < other.generation; }
    };
    // Highest generation on top: every version above a queued one, among
    // those reachable from the heads, leaves the queue before it.
    std::priority_queue<Queued> queue;
    // For each queued version (by identity: the store hands out one object
    // per version), the links into it from versions already taken.
    QHash<const ProjectVersion*, quint64> arrivals;
    arrivals.reserve(int(heads.size()) * 4);
    for (const ProjectVersionPtr& head : heads) {
        queue.push({head->generation(), head});
        arrivals.insert(head.data(), 0);
    }
    // Links from taken versions to versions not taken yet.
    quint64 open = 0;
    int headsLeft = int(heads.size());
    while (!queue.empty()) {
        const ProjectVersionPtr version = queue.top().version;
        queue.pop();
        open -= arrivals.take(version.data());
        if (heads.contains(version))
            --headsLeft;
        // Every head is taken and every link from the versions taken enters
        // this one, so every line passes through it.
        if (open == 0 && headsLeft == 0)
            return version;
        const Set<ProjectVersionPtr> parents = version->parents();
        // A line ends here, above every version still queued (which are of
        // this generation or lower, so none lies on it).
        if (parents.isEmpty())
            break;
        for (const ProjectVersionPtr& parent : parents) {
            ++open;
            const auto known = arrivals.find(parent.data());
            if (known != arrivals.end()) {
                ++*known;
                continue;
            }
            // A parent's generation is below its child's: it is not taken yet.
            queue.push({parent->generation(), parent});
            arrivals.insert(parent.data(), 1);
        }
    }
    throw RuntimeException("Lowest single common ancestor not found.", {}, HERE);
}

Set<ProjectVersionPtr> LowestSingleCommonAncestor::trimmedHeads() const
{
    Set<ProjectVersionPtr> result = _heads;
    Set<ProjectVersionPtr> visited;
    Set<ProjectVersionPtr> frontier = _heads;
    while (!frontier.isEmpty()) {
        Set<ProjectVersionPtr> next;
        for (const ProjectVersionPtr& version : frontier) {
            const Set<ProjectVersionPtr> parents = version->parents();
            for (const ProjectVersionPtr& parent : parents)
                result.remove(parent);
            // The walk does not go below the ancestor.
            if (version == _ancestor)
                continue;
            if (visited.contains(version))
                continue;
            visited.insert(version);
            next.unite(parents);
        }
        frontier = std::move(next);
    }
    result.remove(_ancestor);
    return result;
}

Set<ProjectVersionPtr> LowestSingleCommonAncestor::descendants(const Set<ProjectVersionPtr>& heads) const
{
    if (heads.size() > _heads.size() || !_heads.contains(heads))
        throw RuntimeException("Provided head version is not part of the initially provided heads.", {}, HERE);
    Set<ProjectVersionPtr> result;
    Set<ProjectVersionPtr> frontier = heads;
    while (!frontier.isEmpty()) {
        Set<ProjectVersionPtr> next;
        for (const ProjectVersionPtr& version : frontier) {
            if (version == _ancestor || result.contains(version))
                continue;
            result.insert(version);
            next.unite(version->parents());
        }
        frontier = std::move(next);
    }
    result.subtract(heads);
    result.remove(_ancestor);
    return result;
}

Set<ProjectVersionPtr> LowestSingleCommonAncestor::descendants() const
{
    return descendants(_heads);
}

Set<ProjectVersionPtr> LowestSingleCommonAncestor::descendants(const ProjectVersionPtr& head) const
{
    return descendants(Set<ProjectVersionPtr>{head});
}
