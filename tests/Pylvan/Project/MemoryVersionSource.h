#pragma once

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/NotFoundException.h"

#include <QHash>
#include <QList>

#include <memory>

namespace TestSupport {

// A version graph in memory, in place of a project's store: records by id,
// and one shared ProjectVersion per id, made on first request. The project
// cannot be decrypted here: versions have no details and no trees, and share
// one access-control list.
//
//   auto source = MemoryVersionSource::create();
//   ProjectVersionPtr root = source->add("r", {});
//   ProjectVersionPtr edit = source->add("e", {root});
class MemoryVersionSource : public ProjectVersionSource, public std::enable_shared_from_this<MemoryVersionSource> {
public:
    static std::shared_ptr<MemoryVersionSource> create() { return std::shared_ptr<MemoryVersionSource>(new MemoryVersionSource); }

    // Records a version with the given parent ids (which need not be
    // recorded) and returns its shared object.
    ProjectVersionPtr addIds(const QByteArray& id, const Set<QByteArray>& parentIds)
    {
        ProjectVersionObject record;
        record.uuid(QByteArray(16, 'u'));
        record.id(id);
        record.parentIds(parentIds);
        _records.insert(id, record);
        return getVersionById(id);
    }

    // Records a version given whole, under its own id.
    ProjectVersionPtr addRecord(const ProjectVersionObject& record)
    {
        _records.insert(record.id(), record);
        return getVersionById(record.id());
    }

    ProjectVersionPtr add(const QByteArray& id, const QList<ProjectVersionPtr>& parents)
    {
        Set<QByteArray> parentIds;
        for (const ProjectVersionPtr& parent : parents)
            parentIds.insert(parent->versionId());
        return addIds(id, parentIds);
    }

    ProjectVersionPtr getVersionById(const QByteArray& id) override
    {
        ++lookups;
        if (id.isEmpty())
            throw RuntimeException("Version id is empty.", {}, HERE);
        const auto made = _versions.constFind(id);
        if (made != _versions.constEnd())
            return *made;
        const auto record = _records.constFind(id);
        if (record == _records.constEnd())
            throw NotFoundException("ProjectVersion is not found.", {}, HERE);
        if (!_accessControl) {
            Cryptography::init();
            _accessControl = std::make_shared<const AccessControl>(PrivateKey::random());
        }
        ProjectVersionPtr version(new ProjectVersion(weak_from_this(), *record, _accessControl));
        _versions.insert(id, version);
        return version;
    }

    QByteArray uuid() const override { return QByteArray(16, 'u'); }
    const std::optional<SymmetricKey>& contentKey() const override { return _noContentKey; }
    QByteArray metadataValue(const QByteArray&) override { return QByteArray(); }
    std::shared_ptr<const Dir> loadDirEntry(const QByteArray&) override
    {
        throw RuntimeException("No content key set.", {}, HERE);
    }
    QList<std::shared_ptr<const File>> markedOfflineFiles(const ProjectVersion&) const override
    {
        throw RuntimeException("Project is not decryptable.", {}, HERE);
    }
    bool hasFileInLocalStorage(const File&) const override { return false; }

    // The number of getVersionById calls so far.
    long long lookups = 0;

private:
    MemoryVersionSource() = default;

    QHash<QByteArray, ProjectVersionObject> _records;
    QHash<QByteArray, ProjectVersionPtr> _versions;
    std::shared_ptr<const AccessControl> _accessControl;
    std::optional<SymmetricKey> _noContentKey;
};

} // namespace TestSupport
