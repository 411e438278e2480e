// The registry itself: look-ups, the content-store template, the default
// storage path and the statistics.
#include "DatabaseFixture.h"

#include "Pylvan/Pylvan.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Support/LogCapture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace ProjectDatabaseTestLocal {

using namespace DatabaseFixture;

namespace {

// Adds nothing of its own; the tests work through the base fixture. A second open() within one
// test stands for a restart on the same directory and settings.
class ProjectDatabaseTest : public DatabaseTest {
};

TEST_F(ProjectDatabaseTest, LookUpsBeforeTheLoadAnswerNullWithTheInvariant)
{
    // Made before open(), so the database learns of this project only through loadAndWait(). That
    // is why the count is 1 below, for the early project alone, and 2 at the end.
    const QStringList paths = makeProjects(1);
    open();
    // A project made before the load is registered, yet not answered for.
    auto future = database().createNewProject("early", "", QString(), StreamChunker::smallChunks(), {}, {});
    // Checked first so that result() is asked only of a finished future; a pending one would block
    // the test instead of failing it.
    ASSERT_TRUE(future.isFinished());
    const QByteArray uuid = future.result().get().projectUuid();
    EXPECT_EQ(database().projectDescriptors().size(), 1u);

    // Started only now, so that the counts below cover the two look-ups and nothing from open() or
    // the creation.
    TestSupport::LogCapture capture;
    EXPECT_EQ(database().projectDescriptorByUuid(uuid), nullptr);
    EXPECT_EQ(database().projectDescriptorByNetworkHash(_hub.peerKey(), _hub.peerKey(),
                                                         NetworkUuidHash::hash(_hub.peerKey(), _hub.peerKey(), uuid)),
              nullptr);
    EXPECT_EQ(capture.count(Severity::Bug), 2);
    // Both messages have to name the failed condition, not just any two bugs; on a mismatch the
    // captured messages are printed.
    EXPECT_TRUE(capture.fullMessages().filter("!_loaded").size() == 2) << qPrintable(capture.fullMessages().join("|"));

    loadAndWait();
    // The same uuid that was refused above is answered once the load is over, so the early project
    // was kept through the load and not replaced by it.
    ProjectDescriptor* found = database().projectDescriptorByUuid(uuid);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->projectUuid(), uuid);
    EXPECT_EQ(database().projectDescriptors().size(), 2u);
}

TEST_F(ProjectDatabaseTest, NetworkHashLookUpMatchesTheWholeHashOnly)
{
    makeProjects(2);
    open();
    loadAndWait();
    const PeerKey other(PrivateKey::random().publicKey());
    for (const ProjectDescriptor& descriptor : database().projectDescriptors()) {
        // The hash depends on the order of the two keys, so the look-up has to be given them in
        // the same order as here.
        const QByteArray hash = NetworkUuidHash::hash(other, _hub.peerKey(), descriptor.projectUuid());
        // The address is compared, so the look-up must return the registry's own descriptor and
        // not an equal copy. With two projects it can't pass by returning whichever comes first.
        EXPECT_EQ(database().projectDescriptorByNetworkHash(other, _hub.peerKey(), hash), &descriptor);
        // Sender and receiver swapped, cut short, or one byte longer: no match.
        EXPECT_EQ(database().projectDescriptorByNetworkHash(_hub.peerKey(), other, hash), nullptr);
        // The hash is longer than 16 bytes, so this is a true prefix of it; a comparison over the
        // shorter length would match.
        EXPECT_EQ(database().projectDescriptorByNetworkHash(other, _hub.peerKey(), hash.left(16)), nullptr);
        EXPECT_EQ(database().projectDescriptorByNetworkHash(other, _hub.peerKey(), hash + QByteArray(1, 0)), nullptr);
    }
}

TEST_F(ProjectDatabaseTest, TemplateDefaultsToTheConfiguredStoreType)
{
    open();
    EXPECT_EQ(database().contentStoreTemplate(), (QJsonObject{{"type", "Forest"}}));
    // Changed while the database stays open and with no template stored, so the default has to be
    // read from the settings at each call and not remembered from open().
    _settings.setValue("DefaultContentStore", "Dara");
    EXPECT_EQ(database().contentStoreTemplate(), (QJsonObject{{"type", "Dara"}}));
}

TEST_F(ProjectDatabaseTest, TemplateIsKeptSealedAcrossRestarts)
{
    open();
    const QJsonObject config{{"type", "Partition"},
                             {"childCount", 2},
                             {"children", QJsonArray{QJsonObject{{"type", "Forest"}}, QJsonObject{{"type", "Dara"}}}}};
    database().setContentStoreTemplate(config);
    // Replaces the first database, so the template compared next can only have come from the file.
    open();
    EXPECT_EQ(database().contentStoreTemplate(), config);

    // The file is a box from the device key to itself: the indented JSON
    // text and 40 bytes.
    QFile file(projectsDir().filePath("contentStoreTemplate.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray box = file.readAll();
    const QByteArray json = QJsonDocument(config).toJson(QJsonDocument::Indented);
    EXPECT_EQ(box.size(), json.size() + 40);
    // Compared byte for byte, so the indentation counts as well: the compact form of the same
    // object would fail here.
    EXPECT_EQ(_hub.privateKey().decrypt(box), json);
    EXPECT_FALSE(box.contains("Partition"));
}

TEST_F(ProjectDatabaseTest, EmptyTemplateIsRefused)
{
    open();
    // A known template other than the default Forest is stored first, so the last check can tell
    // "kept" from "cleared".
    database().setContentStoreTemplate(QJsonObject{{"type", "Dara"}});
    try {
        database().setContentStoreTemplate(QJsonObject());
        // FAIL() leaves the test at once, so the check after the handler runs only when the
        // exception was thrown.
        FAIL() << "an empty template was taken";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Can not set an empty content store template");
    }
    EXPECT_EQ(database().contentStoreTemplate(), (QJsonObject{{"type", "Dara"}}));
}

// A template no store can be made from is refused with the reason; the
// stored one stays.
TEST_F(ProjectDatabaseTest, UnusableTemplateIsRefused)
{
    open();
    database().setContentStoreTemplate(QJsonObject{{"type", "Dara"}});
    // Each template is paired with the exact reason expected. The third type is Forest followed by
    // a NUL, which would pass for the valid name in code that stops reading at the NUL.
    const QList<QPair<QJsonObject, QString>> cases{
        {QJsonObject{{"name", "x"}}, R"(The store template has no "type")"},
        {QJsonObject{{"type", "nonsense"}}, "Not a valid type of Store (nonsense)"},
        {QJsonObject{{"type", QString("Forest") + QChar(0)}}, R"(The store template holds a NUL character in "type")"},
        {QJsonObject{{"type", "Partition"}, {"partitions", 4}},
         R"(A Partition store template needs "childCount" and "children")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second.toStdString());
        // The check alone gives the same text as the exception below, so a caller can learn the
        // reason without trying to store the template.
        EXPECT_EQ(database().storeTemplateProblem(c.first), c.second);
        try {
            database().setContentStoreTemplate(c.first);
            // Unlike FAIL() this does not return, so the remaining cases still run.
            ADD_FAILURE() << "an unusable template was taken";
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), c.second);
        }
        // Checked after each case, so a template that slipped through is reported under the case
        // that caused it.
        EXPECT_EQ(database().contentStoreTemplate(), (QJsonObject{{"type", "Dara"}}));
    }
}

// A stored template that no store can be made from (written by an earlier
// release, or by hand) is set aside at start with a warning, whole, and new
// projects are made from the default template; the next start finds nothing
// to set aside.
TEST_F(ProjectDatabaseTest, UnusableStoredTemplateIsSetAsideAtStart)
{
    const QByteArray contents[] = {R"({"name": "x"})", R"({"type": "nonsense"})", "{\"type\": \"Dara\\u0000x\"}",
                                   R"({"type": "Partition", "partitions": 4})"};
    const QString path = projectsDir().filePath("contentStoreTemplate.json");
    const QString aside = path + ".unusable";
    for (const QByteArray& content : contents) {
        SCOPED_TRACE(content.toStdString());
        // No database has been opened on the first pass, so the directory may not be there yet; on
        // later passes mkpath() succeeds without doing anything.
        ASSERT_TRUE(QDir().mkpath(projectsDir().path()));
        // Sealed with the hub's own key, like a template the database wrote itself, so the box
        // opens and only its content is at fault. The bytes are kept to compare with the file set
        // aside.
        const QByteArray box = _hub.privateKey().encrypt(content);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(box);
        file.close();

        TestSupport::LogCapture capture;
        open();
        EXPECT_TRUE(capture.contains(Severity::Warning, "is unusable")) << qPrintable(capture.messages().join("|"));
        EXPECT_FALSE(QFileInfo::exists(path));
        QFile kept(aside);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // The passes share one name for the file set aside, so from the second pass on this also
        // shows that an older one is replaced.
        EXPECT_EQ(kept.readAll(), box);
        EXPECT_EQ(database().contentStoreTemplate(), (QJsonObject{{"type", "Forest"}}));
        loadAndWait();
        auto made = database().createNewProject("after", "", QString(), StreamChunker::smallChunks(), {}, {});
        // An empty text from failure() means that the project was made.
        EXPECT_EQ(failure(made), QString());

        // Drops the warning of the first start, so that the count after the second open() starts
        // from zero.
        capture.clear();
        open();
        EXPECT_EQ(capture.count(Severity::Warning), 0) << qPrintable(capture.messages().join("|"));
    }
}

// Boxes that open but hold no template: the database cannot be built on them.
TEST_F(ProjectDatabaseTest, TemplateBoxWithoutAnObjectIsRefused)
{
    // An array, an empty object, a bare string, text that is no JSON, and nothing at all. The
    // templates of the test above are objects with members and are set aside; these make open()
    // throw instead.
    const QByteArray contents[] = {"[1, 2]", "{}", "\"text\"", "not json", ""};
    for (const QByteArray& content : contents) {
        SCOPED_TRACE(content.toStdString());
        ASSERT_TRUE(QDir().mkpath(projectsDir().path()));
        QFile file(projectsDir().filePath("contentStoreTemplate.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(_hub.privateKey().encrypt(content));
        file.close();
        try {
            open();
            FAIL() << "built on a template without an object";
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), "Could not load content store template");
        }
    }
    // A box sealed by another key does not open at all.
    QFile file(projectsDir().filePath("contentStoreTemplate.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The text itself would be a usable template, so the foreign key alone is what makes open()
    // fail.
    file.write(PrivateKey::random().encrypt(QByteArray("{\"type\": \"Dara\"}")));
    file.close();
    EXPECT_THROW(open(), Exception);
}

TEST_F(ProjectDatabaseTest, ApplicationTemplateFromAFile)
{
    // Declared before the application object and so destroyed after it; the directory outlasts
    // everything that works in it.
    QTemporaryDir dir;
    auto settings = Settings::fromQSettings(dir.filePath("Pylvan.ini"));
    // The settings have to be filled before the constructor call, which takes them over through
    // std::move.
    settings->setValue("Networking/Default", false);
    settings->setValue("Peer/BroadCaster", false);
    Pylvan pylvan(PrivateKey::random(), QDir(dir.path()), std::move(settings), false, "test", nullptr);
    try {
        pylvan.setContentStoreTemplate(dir.filePath("missing.json"));
        FAIL() << "a missing file was taken";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Could not find new content store template file, aborting");
    }
    QFile file(dir.filePath("template.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"type\": \"Dara\"}");
    file.close();
    // This file is plain JSON, while the database keeps its own copy sealed.
    pylvan.setContentStoreTemplate(file.fileName());
    EXPECT_EQ(pylvan.projectDatabase().contentStoreTemplate(), (QJsonObject{{"type", "Dara"}}));
    // A file that holds no object gives an empty one, which is refused.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[]");
    file.close();
    EXPECT_THROW(pylvan.setContentStoreTemplate(file.fileName()), RuntimeException);
}

TEST_F(ProjectDatabaseTest, DefaultStoragePath)
{
    open();
    const QString root = projectsDir().absolutePath();
    // The flag is true when a path other than the projects directory is in force, and false when
    // the answer is the projects directory itself.
    EXPECT_EQ(database().defaultStoragePath(), std::make_pair(root, false));

    const QString elsewhere = dataDir().filePath("elsewhere");
    // An empty answer means accepted. The path is cleaned on the way: "elsewhere/./" reads back as
    // "elsewhere".
    EXPECT_EQ(database().setDefaultStoragePath(elsewhere + "/./"), QString());
    EXPECT_EQ(database().defaultStoragePath(), std::make_pair(elsewhere, true));

    // A sibling whose name starts with the projects directory's is not inside it.
    EXPECT_EQ(database().setDefaultStoragePath(root + "2"), QString());
    EXPECT_EQ(database().defaultStoragePath(), std::make_pair(root + "2", true));

    const QString refusal =
        "Not allowed to set the default storage path to a subdirectory of the projects directory.";
    EXPECT_EQ(database().setDefaultStoragePath(root + "/inner"), refusal);
    // Resolves to root/inner/deeper, which is still below the root and gets the same refusal as
    // the plain spelling.
    EXPECT_EQ(database().setDefaultStoragePath(root + "/inner/../inner/deeper"), refusal);
    // The two refusals left the last accepted value in the settings.
    EXPECT_EQ(_settings.value("defaultProjectStoragePath", QString()).toString(), root + "2");

    // The projects directory itself, in any spelling, removes the setting.
    EXPECT_EQ(database().setDefaultStoragePath(root + "/inner/.."), QString());
    EXPECT_FALSE(_settings.contains("defaultProjectStoragePath"));

    // Written past setDefaultStoragePath(), which would have removed the setting. A stored root
    // still reads as the default with the flag false, whereas a stored empty path makes the getter
    // throw.
    _settings.setValue("defaultProjectStoragePath", root);
    EXPECT_EQ(database().defaultStoragePath(), std::make_pair(root, false));
    _settings.setValue("defaultProjectStoragePath", "");
    EXPECT_THROW(database().defaultStoragePath(), RuntimeException);
}

TEST_F(ProjectDatabaseTest, StatisticsCountTheProjectsAndOutliveTheDatabase)
{
    open();
    loadAndWait();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(database().createNewProject("p", "", QString(), StreamChunker::smallChunks(), {}, {}).isFinished());
    QString readable = _statistics.getReadableStatistics(QString());
    // The newline belongs to the match: without it a count of 20 would pass as 2.
    EXPECT_TRUE(readable.contains("project.projectCount 2\n")) << qPrintable(readable);
    EXPECT_TRUE(readable.contains("project.facilitated.count 0\n")) << qPrintable(readable);

    // Once the database is gone the statistics read 0; a later database
    // leaves the first registration in place.
    close();
    readable = _statistics.getReadableStatistics(QString());
    EXPECT_TRUE(readable.contains("project.projectCount 0\n")) << qPrintable(readable);
    EXPECT_TRUE(readable.contains("project.totalDiskUsage 0\n")) << qPrintable(readable);
    EXPECT_TRUE(readable.contains("project.largestDiskUsage 0\n")) << qPrintable(readable);
    open();
    loadAndWait();
    readable = _statistics.getReadableStatistics(QString());
    // A loaded database is open again, yet the count stays 0, because the reading still belongs to
    // the first registration, whose database is gone.
    EXPECT_TRUE(readable.contains("project.projectCount 0\n")) << qPrintable(readable);
}

} // namespace

} // namespace ProjectDatabaseTestLocal
