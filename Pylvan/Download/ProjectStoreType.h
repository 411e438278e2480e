#pragma once

#include <QByteArray>

#include <functional>
#include <utility>

class ProjectDescriptor;

// The store a content-sync job fills: one project (its descriptor, compared
// by identity) and one of its two stores (domain 0 the metadata store, 1 the
// content store). Ordered by descriptor, then domain.
struct ProjectStoreType {
    enum Domain : int { Metadata = 0, Content = 1 };

    ProjectStoreType() = default;
    ProjectStoreType(ProjectDescriptor* storeDescriptor, int storeDomain)
        : descriptor(storeDescriptor), domain(storeDomain)
    {
    }

    bool operator==(const ProjectStoreType& other) const
    {
        return descriptor == other.descriptor && domain == other.domain;
    }
    bool operator!=(const ProjectStoreType& other) const { return !(*this == other); }
    bool operator<(const ProjectStoreType& other) const
    {
        if (descriptor != other.descriptor)
            return std::less<ProjectDescriptor*>()(descriptor, other.descriptor);
        return domain < other.domain;
    }

    ProjectDescriptor* descriptor = nullptr;
    int domain = Metadata;
};

// One requested value: the store and the key, ordered by store, then by the
// key's bytes.
using ProjectStoreKey = std::pair<ProjectStoreType, QByteArray>;
