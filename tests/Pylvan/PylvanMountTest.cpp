// The application object's mountable tree: built with the projects, its
// mount names kept by the next start, and an edit left unflushed at
// destruction found in the head that the next start loads.
#include "Support/Files.h"
#include "Support/LogCapture.h"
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

#include <algorithm>
#include <functional>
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

    // Built, not started: its projects are not loaded yet.
    std::unique_ptr<Pylvan> built()
    {
        auto settings = Settings::fromQSettings(iniPath);
        settings->setValue("Peer/BroadCaster", false);
        settings->setValue("Networking/Default", false);
        return std::make_unique<Pylvan>(deviceKey, QDir(_dir.path()), std::move(settings), false, "test", nullptr);
    }

    // Started, once the started signal came; whatever runs at that signal
    // first.
    static void start(Pylvan& pylvan, const std::function<void()>& atStarted = {})
    {
        bool up = false;
        QObject::connect(&pylvan, &Pylvan::started, [&] {
            if (atStarted)
                atStarted();
            up = true;
        });
        pylvan.start();
        EXPECT_TRUE(pumpUntil([&] { return up; }));
    }

    std::unique_ptr<Pylvan> started()
    {
        auto pylvan = built();
        start(*pylvan);
        return pylvan;
    }

    static QStringList topNames(const Mountable& root)
    {
        QStringList names;
        if (const std::optional<Mountable::Listing> listing = root.listEntries("/")) {
            for (const Mountable::ListEntry& entry : *listing)
                names << entry.first;
        }
        return names;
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
    EXPECT_EQ(pylvan->projectDatabase().projectDescriptorByUuid(second)->mountName(), "Notes (2)");
    ProjectDescriptor* descriptor = pylvan->projectDatabase().projectDescriptorByUuid(second);
    ASSERT_TRUE(descriptor);
    const auto file = std::dynamic_pointer_cast<const File>(
        descriptor->project()->headVersion()->root()->entryFromPath("/f"));
    ASSERT_TRUE(file);
    EXPECT_EQ(descriptor->store()->content(true).merkle().reader().get(file->contentKey()), "pending");
    EXPECT_EQ(root.readFile("/Notes (2)/f"), "pending");
}

// The root exists as soon as the application object does, over a database
// that has not loaded: it holds only the trash, and the load mounts the
// projects before anything else hears of it (the started signal). The
// application object goes with mounts, open handles and an unflushed edit
// in place without a complaint: the root goes before the project database.
TEST_F(PylvanMountTest, TheRootFollowsTheProjectDatabaseFromConstructionToDestruction)
{
    QByteArray docs;
    QByteArray notes;
    {
        auto pylvan = started();
        docs = pylvan->projectDatabase().createProject("Docs", "", QString(), std::nullopt, std::nullopt).projectUuid();
        notes = pylvan->projectDatabase().createProject("Notes", "", QString(), std::nullopt, std::nullopt).projectUuid();
        pylvan->mountableDatabase().writeFile("/Docs/kept", "kept");
    }

    auto pylvan = built();
    MountableDatabase& root = pylvan->mountableDatabase();
    EXPECT_EQ(topNames(root), QStringList{MountableDatabase::trashName()});
    EXPECT_FALSE(root.projectIsMounted(docs));
    QStringList atStarted;
    start(*pylvan, [&] { atStarted = topNames(root); });
    QStringList expected{MountableDatabase::trashName(), "Docs", "Notes"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(atStarted, expected);
    EXPECT_EQ(root.readFile("/Docs/kept"), "kept");

    const Mountable::FileHandle reading = root.openFile("/Docs/kept", Mountable::ReadOnly);
    ASSERT_TRUE(root.mkfile("/Notes/draft", false));
    const Mountable::FileHandle writing = root.openFile("/Notes/draft", Mountable::ReadWrite);
    ASSERT_EQ(root.write(writing, 0, 5, "draft"), 5);
    char byte = 0;
    ASSERT_EQ(root.read(reading, 0, 1, &byte), 1);
    EXPECT_EQ(byte, 'k');
    EXPECT_EQ(root.openFiles().size(), 2);

    TestSupport::LogCapture log;
    pylvan.reset();
    for (const Severity severity : {Severity::Error, Severity::Bug})
        EXPECT_EQ(log.count(severity), 0) << log.fullMessages().join("\n").toStdString();
}

} // namespace PylvanMountTestLocal
