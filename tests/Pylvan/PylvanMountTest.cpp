// The application object's mountable tree: built with the projects, its
// mount names kept by the next start, and an edit left unflushed at
// destruction found in the head that the next start loads.
#include "Support/Files.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableDatabase.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/Merkle/Reader.h"
#include "Wemba/Serialization/Merkle/Store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

namespace PylvanMountTestLocal {

namespace {

class PylvanMountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
    }

    std::unique_ptr<Pylvan> started()
    {
        auto settings = Settings::fromQSettings(iniPath);
        settings->setValue("Peer/BroadCaster", false);
        settings->setValue("Networking/Default", false);
        auto pylvan = std::make_unique<Pylvan>(deviceKey, QDir(_dir.path()), std::move(settings), false, "test",
                                               nullptr);
        bool up = false;
        QObject::connect(pylvan.get(), &Pylvan::started, [&] { up = true; });
        pylvan->start();
        EXPECT_TRUE(pumpUntil([&] { return up; }));
        return pylvan;
    }

    QTemporaryDir _dir;
    const QString iniPath = _dir.filePath("Pylvan.ini");
    const PrivateKey deviceKey = PrivateKey::random();
};

} // namespace

TEST_F(PylvanMountTest, MountNamesAndUnflushedEditsSurviveARestart)
{
    QByteArray first;
    QByteArray second;
    {
        auto pylvan = started();
        first = pylvan->projectDatabase().createProject("Notes", "", QString(), std::nullopt, std::nullopt).projectUuid();
        second = pylvan->projectDatabase().createProject("Notes", "", QString(), std::nullopt, std::nullopt).projectUuid();
        MountableDatabase& root = pylvan->mountableDatabase();
        EXPECT_EQ(root.projectMountName(first), "Notes");
        EXPECT_EQ(root.projectMountName(second), "Notes (2)");
        ASSERT_TRUE(root.mkfile("/Notes (2)/f", false));
        const Mountable::FileHandle handle = root.openFile("/Notes (2)/f", Mountable::ReadWrite);
        ASSERT_EQ(root.write(handle, 0, 7, "pending"), 7);
        // Destroyed with the handle open and nothing flushed.
    }
    auto pylvan = started();
    MountableDatabase& root = pylvan->mountableDatabase();
    EXPECT_EQ(root.projectMountName(first), "Notes");
    EXPECT_EQ(root.projectMountName(second), "Notes (2)");
    ProjectDescriptor* descriptor = pylvan->projectDatabase().projectDescriptorByUuid(second);
    ASSERT_TRUE(descriptor);
    const auto file = std::dynamic_pointer_cast<const File>(
        descriptor->project()->headVersion()->root()->entryFromPath("/f"));
    ASSERT_TRUE(file);
    EXPECT_EQ(descriptor->store()->content(true).merkle().reader().get(file->contentKey()), "pending");
    EXPECT_EQ(root.readFile("/Notes (2)/f"), "pending");
}

} // namespace PylvanMountTestLocal
