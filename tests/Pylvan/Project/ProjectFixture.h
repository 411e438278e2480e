#pragma once

#include "Pylvan/Sync/MemoryHeadLog.h"
#include "Pylvan/Sync/MemoryPersistentStoragePeerStore.h"
#include "ProjectVersionFixture.h"
#include "Pylvan/Project/Project.h"

#include <memory>

namespace ProjectStoreFixture {

// A project on one device whose head log starts at a root version, with a
// helper that stores file contents in the content store.
class ProjectFixture : public ProjectVersionTest {
protected:
    ProjectVersionPtr _root;
    TestSupport::MemoryHeadLog _headLog;
    TestSupport::MemoryPersistentStoragePeerStore _peers;

    void SetUp() override
    {
        ProjectVersionTest::SetUp();
        _root = storeVersion({}, tree({"/a"}), at("09:00:00.000"));
        _headLog.append(DeviceHead::construct(_deviceKey, {_root->versionId()}));
    }

    std::unique_ptr<Project> load(const PrivateKey& key)
    {
        return std::make_unique<Project>(key, *_settings, *_store, _peers, _headLog);
    }
    std::unique_ptr<Project> load() { return load(_deviceKey); }

    // A file whose content is stored in the content store.
    std::shared_ptr<File> stored(const QString& name, const QByteArray& bytes)
    {
        const QByteArray key = _store->content(true).merkle().put(bytes, StreamChunker(4096, 32768, 1));
        return std::make_shared<File>(name, at("09:00:00.000"), quint64(bytes.size()), key);
    }

    // A tree of the given files, at the top level.
    DirPtr treeOf(const QList<std::shared_ptr<File>>& files)
    {
        std::shared_ptr<Dir> root = Dir::create("root", at("09:00:00.000"), nullptr, {});
        for (const std::shared_ptr<File>& file : files)
            EXPECT_TRUE(root->insertEntry("/" + file->name(), file, at("09:00:00.000")));
        return root;
    }

    // The content of the file as the content store holds it now; empty when
    // any chunk is gone.
    QByteArray read(const File& file) { return _store->content(false).merkle().reader().get(file.contentKey()); }
};

} // namespace ProjectStoreFixture
