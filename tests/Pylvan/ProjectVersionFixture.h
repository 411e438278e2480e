#pragma once

#include "ProjectStoreFixture.h"
#include "Pylvan/AccessControl.h"
#include "Pylvan/Dir.h"
#include "Pylvan/File.h"
#include "Pylvan/ProjectVersion.h"
#include "Pylvan/ProjectVersionInfo.h"
#include "Wemba/Model/Signature.h"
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
                                   const QDateTime& signedAt = at("10:00:00.000"), const QString& name = "Project")
    {
        const ProjectVersionInfo info(name, "", QByteArray(), _store->storeDirEntry(*root));
        ProjectVersionObject record;
        record.uuid(_uuid);
        record.infoHash(_store->metadata().plaintext()->put(
            _contentKey.encrypt(QByteArray(16, '\0'), ModelToBix::convert(info, true), 0), false));
        record.accessControlListObjectHash(_acl.streamToEcas(_store->metadata().object().writer()));
        Set<QByteArray> parentIds;
        for (const ProjectVersionPtr& parent : parents)
            parentIds.insert(parent->versionId());
        record.parentIds(parentIds);
        if (parents.size() < 2)
            record.signature(signatureAt(record, _deviceKey, signedAt));
        const QByteArray id = _store->metadata().object().put(record);
        EXPECT_EQ(id.size(), 64);
        return _store->getVersionById(id);
    }
};

} // namespace ProjectStoreFixture
