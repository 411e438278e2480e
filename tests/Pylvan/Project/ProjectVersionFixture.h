#pragma once

#include "ProjectStoreFixture.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Wemba/Model/Signature.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QDateTime>

namespace ProjectStoreFixture {

// A time of day in UTC on a fixed day well after 2014.
inline QDateTime at(const QString& time, int year = 2026)
{
    return QDateTime(QDate(year, 3, 14), QTime::fromString(time, "HH:mm:ss.zzz"), Qt::UTC);
}

// The signature a device would have made at the given time.
inline Signature signatureAt(const ProjectVersionObject& record, const PrivateKey& key, const QDateTime& time)
{
    ProjectVersionObject form(record);
    form.id(QByteArray());
    form.signature(Signature());
    const QByteArray data = ModelToBix::convert(form, true);
    return Signature(time, key.publicKey().encode(), key.sign(Signature::digest(data, time)).toQByteArray(), {});
}

// An open project whose uuid is its access-control list's, with helpers that
// store trees and versions the way devices make them.
class ProjectVersionTest : public ProjectStoreTest {
protected:
    AccessControl _acl{_deviceKey};
    std::shared_ptr<ProjectStore> _store;

    void SetUp() override
    {
        ProjectStoreTest::SetUp();
        _uuid = _acl.uuid();
        makeProject();
        _store = open();
    }

    // A tree of files given by path (directories made on the way).
    DirPtr tree(const QStringList& files, const QDateTime& time = at("09:00:00.000"))
    {
        std::shared_ptr<Dir> root = Dir::create("root", time, nullptr, QByteArray());
        for (const QString& path : files) {
            const QString name = path.section('/', -1);
            const QByteArray content = path.toUtf8().leftJustified(64, '.');
            EXPECT_TRUE(root->insertEntry(path, std::make_shared<File>(name, time, 10, content), time)) << path.toStdString();
        }
        return root;
    }

    // Stores a version of the tree with the parents: an edit or a root signed
    // at the time, a merge (two or more parents) unsigned.
    ProjectVersionPtr storeVersion(const QList<ProjectVersionPtr>& parents, const DirPtr& root,
                                   const QDateTime& signedAt = at("10:00:00.000"), const QString& name = "Project",
                                   const QString& description = "")
    {
        return storeVersionIn(*_store, parents, root, signedAt, name, description);
    }

    ProjectVersionPtr storeVersionIn(ProjectStore& store, const QList<ProjectVersionPtr>& parents, const DirPtr& root,
                                     const QDateTime& signedAt, const QString& name, const QString& description = "")
    {
        const ProjectVersionInfo info(name, description, QByteArray(), store.storeDirEntry(*root));
        ProjectVersionObject record;
        record.uuid(_uuid);
        record.infoHash(store.metadata().plaintext()->put(ProjectStore::encryptVersionInfo(_contentKey, info), false));
        record.accessControlListObjectHash(_acl.streamToEcas(store.metadata().object().writer()));
        Set<QByteArray> parentIds;
        for (const ProjectVersionPtr& parent : parents)
            parentIds.insert(parent->versionId());
        record.parentIds(parentIds);
        if (parents.size() < 2)
            record.signature(signatureAt(record, _deviceKey, signedAt));
        const QByteArray id = store.metadata().object().put(record);
        EXPECT_EQ(id.size(), 64);
        return store.getVersionById(id);
    }

    // Another store of the same project, in a directory of its own: another
    // device.
    std::shared_ptr<ProjectStore> openDevice(const QString& name)
    {
        const QDir dir(QDir(_temp.path()).filePath(name));
        EXPECT_TRUE(QDir().mkpath(dir.path()));
        _deviceSettings.push_back(std::make_unique<ProjectSettings>(dir, _deviceKey));
        ProjectSettings& settings = *_deviceSettings.back();
        EXPECT_TRUE(settings.set("uuid", _uuid));
        EXPECT_TRUE(settings.set("metaPrivateKey", _metaKey.toByteArray().toQByteArray()));
        EXPECT_TRUE(settings.set("contentPrivateKey", _contentKey.toByteArray().toQByteArray()));
        ProjectStore::initializeContentStore(dir.path(), _factory, QJsonObject{{"type", "Memory"}}, 1, "prefix");
        return std::make_shared<ProjectStore>(dir, settings, _factory);
    }

    std::vector<std::unique_ptr<ProjectSettings>> _deviceSettings;
};

// Copies every metadata value the source holds into the target, as
// synchronization does.
inline void syncMetadata(ProjectStore& from, ProjectStore& to)
{
    ProjectStore::Domain source = from.metadata();
    ProjectStore::Domain target = to.metadata();
    ASSERT_TRUE(source.commit());
    for (const QByteArray& key : source.ciphertext().reader().keys()) {
        const QByteArray value = synchronize<QByteArray>(source.ciphertext().get(key), false);
        synchronize<QByteArray>(target.ciphertext().put(value, false), false);
    }
    ASSERT_TRUE(target.commit());
}

} // namespace ProjectStoreFixture
