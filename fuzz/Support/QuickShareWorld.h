// One device's project database with one project whose file "/shared.bin"
// has three versions, an empty file, a directory and a second reader, and the
// device's quick-share server over it: what the quick-share targets feed
// tickets and requests to. Made once per process, after the
// QCoreApplication.
#pragma once

#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/WebShare/QuickShareServer.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Serialization/Merkle/Store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QThreadPool>

#include <memory>

namespace FuzzSupport {

// Builds a small project database in a fixed order and puts a quick-share server on top of it. The
// constructor loads the database, creates the project, admits a reader, issues the tickets and
// only then adds the versions of the file. Each version goes through the content store first and
// the project second, and leaves its etag in a list. The server comes last, over the finished
// database.
class QuickShareNoRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override { return std::nullopt; }
};

inline const PrivateKey& quickShareDeviceKey()
{
    static const PrivateKey key = fixedKey('q');
    return key;
}

// Members are constructed in the order declared, and later ones take references to earlier ones:
// the map needs the pool, the hub the map, the database the hub, settings, statistics and realms.
// Destruction runs in reverse, so the server goes before the database it refers to. Keep this
// order when adding members.
struct QuickShareWorld {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    RecordingHub hub{quickShareDeviceKey(), map};
    Settings::FromMap settings{{{QStringLiteral("DefaultContentStore"), QStringLiteral("Memory")}}};
    StatisticsCollector statistics{settings, false};
    PylvanEventLog eventLog;
    QuickShareNoRealms realms;
    std::unique_ptr<ProjectDatabase> database;
    std::unique_ptr<QuickShareServer> server;
    QSharedPointer<Project> project;
    // Tickets for "/shared.bin", "/folder", "/empty.txt", a missing path, and
    // an expired one; the etags of the file's three contents.
    QList<QByteArray> tickets;
    // Index i belongs to version i, so the last entry matches the file in the head version.
    QList<QByteArray> etags;

    explicit QuickShareWorld(const QString& directoryName)
    {
        database = std::make_unique<ProjectDatabase>(hub, eventLog, QDir(FuzzFiles::freshDirectory(directoryName)),
                                                     settings, statistics, realms, nullptr);
        bool loaded = false;
        // Connected before load(), so that the signal is not missed even if it is emitted during
        // that call.
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&loaded] { loaded = true; });
        database->load();
        pumpUntil([&loaded] { return loaded; }, 60000);
        check(loaded, "the projects did not load");
        ProjectDescriptor& descriptor =
            database->createProject(QStringLiteral("shared"), QString(), QString(), std::nullopt, std::nullopt);
        project = descriptor.project();
        check(bool(project), "the project did not load");

        const PrivateKey reader = fixedKey('r');
        AccessControl list = project->accessControl();
        // Admission takes both keys: the device signs the invitation and the reader accepts it
        // with its own private key. The changed list takes effect only through the new project
        // version merged below.
        const AccessControlListMember invited = list.deviceInvitation(
            "user", "project", AccessControlListRole::Observer, reader.publicKey(), quickShareDeviceKey());
        check(list.merge(invited.accept(reader)), "the reader was not admitted");
        project->merge(project->updateVersionAccessControl(project->headVersion(), list));

        // Tickets older than every version of the file.
        const QDateTime later = QDateTime::currentDateTimeUtc().addYears(10);
        // The order fixes the indexes: 0 to 3 follow this list and 4 is the expired ticket. None
        // of the paths exists yet at this point, and "/missing" is never created.
        for (const char* path : {"/shared.bin", "/folder", "/empty.txt", "/missing"})
            tickets << QuickShareTicket::generate(quickShareDeviceKey(), project, QString::fromLatin1(path), later);
        tickets << QuickShareTicket::generate(quickShareDeviceKey(), project, QStringLiteral("/shared.bin"),
                                             QDateTime::currentDateTimeUtc().addSecs(-10));

        Merkle::Store merkle = descriptor.store()->content(true).merkle();
        for (int version = 0; version < 3; ++version) {
            const QDateTime when = QDateTime::currentDateTimeUtc();
            std::shared_ptr<Dir> root = project->headVersion()->root()->copyDir();
            // Both number and repeat count change, so content and size differ each time: "1" ×
            // 5000 gives 5000 bytes, "7920" × 10000 gives 40000 and "15839" × 15000 gives 75000.
            const QByteArray bytes = QByteArray::number(version * 7919 + 1).repeated(5000 * (version + 1));
            const QByteArray key = merkle.put(bytes, project->store().contentStreamChunker());
            root->updateEntry(QStringLiteral("/shared.bin"),
                              std::make_shared<File>(QStringLiteral("shared.bin"), when, quint64(bytes.size()), key),
                              when);
            // Once is enough, because later rounds start from a copy of the head's root and carry
            // these entries along. The empty file has size 0 and an empty key, so nothing is
            // stored for it.
            if (version == 0) {
                root->mkPath(QStringLiteral("/folder"), when);
                root->updateEntry(QStringLiteral("/empty.txt"),
                                  std::make_shared<File>(QStringLiteral("empty.txt"), when, 0, QByteArray()), when);
            }
            // Wait for the commit before making the version, so that the project never names
            // content that is still being written.
            descriptor.store()->content(false).ciphertext().writer().commit().waitForFinished();
            const ProjectVersionPtr made = project->updateVersionRootDir(project->headVersion(), root);
            check(bool(made), "no version of the file");
            // The next round reads headVersion() again, so each version must be merged before
            // another is built on it.
            project->merge(made);
            etags << QuickShareServer::etagOf(key);
        }
        server = std::make_unique<QuickShareServer>(quickShareDeviceKey().publicKey(), *database, std::nullopt);
    }
};

} // namespace FuzzSupport
