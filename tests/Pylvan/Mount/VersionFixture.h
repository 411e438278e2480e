#pragma once

#include "Pylvan/Project/ProjectVersionFixture.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableVersion.h"

#include <memory>

namespace MountTesting {

using ProjectStoreFixture::at;

// Deterministic bytes that differ from offset to offset (no period that
// fits in a chunk), so that a read from the wrong place shows.
inline QByteArray patterned(int size, quint32 seed = 1)
{
    QByteArray bytes(size, '\0');
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = char(state);
    }
    return bytes;
}

// A project on memory stores with three versions, and a second device of
// the same project that does not hold the content key.
//
//   version 1: /empty.txt (0 bytes), /ten.txt (10 bytes)
//   version 2: version 1 and /docs/deep/nested/big.bin (3 MiB), /docs/notes.txt
//              (10 bytes) and the empty directory /docs/void
//   version 3: version 2 with other bytes in /ten.txt
class VersionFixture : public ProjectStoreFixture::ProjectVersionTest {
protected:
    static constexpr int bigSize = 3 * 1048576;

    QByteArray _ten = "0123456789";
    QByteArray _tenChanged = "9876543210";
    QByteArray _notes = "notes here";
    QByteArray _big = patterned(bigSize);
    ProjectVersionPtr _v1;
    ProjectVersionPtr _v2;
    ProjectVersionPtr _v3;
    PrivateKey _otherDeviceKey = PrivateKey::random();
    std::unique_ptr<ProjectSettings> _otherSettings;
    std::shared_ptr<ProjectStore> _otherStore;

    void SetUp() override
    {
        ProjectVersionTest::SetUp();
        std::shared_ptr<Dir> one = Dir::create("root", at("09:00:00.000"), nullptr, QByteArray());
        ASSERT_TRUE(one->insertEntry("/empty.txt", std::make_shared<File>("empty.txt", at("09:00:00.000"), 0,
                                                                           QByteArray()),
                                     at("09:00:00.000")));
        ASSERT_TRUE(one->insertEntry("/ten.txt", stored("ten.txt", _ten), at("09:00:00.000")));
        _v1 = storeVersion({}, one, at("10:00:00.000"));

        std::shared_ptr<Dir> two = _v1->root()->copyDir();
        ASSERT_TRUE(two->mkPath("/docs/deep/nested", at("09:10:00.000")));
        ASSERT_TRUE(two->mkPath("/docs/void", at("09:10:00.000")));
        ASSERT_TRUE(two->insertEntry("/docs/deep/nested/big.bin", stored("big.bin", _big), at("09:10:00.000")));
        ASSERT_TRUE(two->insertEntry("/docs/notes.txt", stored("notes.txt", _notes), at("09:10:00.000")));
        _v2 = storeVersion({_v1}, two, at("10:10:00.000"));

        std::shared_ptr<Dir> three = _v2->root()->copyDir();
        ASSERT_TRUE(three->updateEntry("/ten.txt", stored("ten.txt", _tenChanged), at("09:20:00.000")));
        _v3 = storeVersion({_v2}, three, at("10:20:00.000"));

        // The other device knows the project's versions but not its content key.
        const QDir dir(QDir(_temp.path()).filePath("other"));
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        _otherSettings = std::make_unique<ProjectSettings>(dir, _otherDeviceKey);
        ASSERT_TRUE(_otherSettings->set("uuid", _uuid));
        ASSERT_TRUE(_otherSettings->set("metaPrivateKey", _metaKey.toByteArray().toQByteArray()));
        ProjectStore::initializeContentStore(dir.path(), _factory, QJsonObject{{"type", "Memory"}}, 1, "prefix");
        _otherStore = std::make_shared<ProjectStore>(dir, *_otherSettings, _factory);
        ProjectStoreFixture::syncMetadata(*_store, *_otherStore);
    }

    // A file whose content is stored in the content store.
    std::shared_ptr<File> stored(const QString& name, const QByteArray& bytes)
    {
        const QByteArray key = _store->content(true).merkle().put(bytes, StreamChunker(4096, 32768, 1));
        return std::make_shared<File>(name, at("09:00:00.000"), quint64(bytes.size()), key);
    }

    Merkle::Reader reader() { return _store->content(true).merkle().reader(); }

    std::unique_ptr<MountableVersion> view(const ProjectVersionPtr& version)
    {
        return std::make_unique<MountableVersion>(version, reader());
    }
};

} // namespace MountTesting
