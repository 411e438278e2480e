// pylvan-jail-tool: works on the data directory ("jail") of a daemon that is
// not running, through the daemon's own code, for tests that need what the
// command API does not offer (files in and out of a project, a planted
// invitation, a project in a realm, a quick-share ticket).
//
//   pylvan-jail-tool commit <jail> <project-uuid> <dir>
//       The directory tree becomes the project's tree in a new version on
//       top of its head, merged into the heads; prints the version id. When
//       the head already holds that tree, nothing changes: it says so on
//       stderr ("Nothing changed: the head <id> already holds the tree of
//       <dir>"), prints the head's version id and exits 0. What
//       it cannot keep as it is on disk (an entry it cannot read, a name that
//       is not UTF-8, a link or special file, a file that never holds still
//       while it is read) fails it, naming the path; the heads stay. With
//       a Swift container or an S3 bucket as the content store, the commit
//       records the objects its own writes create (not those the store
//       already held), and a commit that fails (the store too) deletes
//       those by name, and nothing else, since no version uses them; what
//       it cannot delete it counts in its error and names in a file.
//   pylvan-jail-tool export <jail> <project-uuid> <out-dir> [version-id]
//       Writes the files of the version (by default the project's only
//       head) into out-dir, which must be empty or missing.
//   pylvan-jail-tool invite <jail> <project-uuid> <device-key> <role> [<invitee-jail>]
//       Invites the device into the project as the command API's member
//       route does, without its realm check; prints the invitation key.
//       With the invitee's stopped jail (whose device key must be
//       device-key), the invitation is also written there as an
//       invitation of an older release, which the invitee's next start
//       takes in: its realm key is the project's realm, or a fresh key for
//       a project without one.
//   pylvan-jail-tool create <jail> <realm-key> <name>
//       Makes a project in a realm the jail has registered; prints its uuid.
//   pylvan-jail-tool ticket <jail> <project-uuid> <file-path> [<valid-seconds>]
//       Signs a quick-share ticket for the project's file (a path such as
//       "/docs/plan.txt") with the device key, valid for the seconds given
//       (default 86400; negative for one that has expired); prints its
//       base64url text.
//   pylvan-jail-tool keys <jail> <project-uuid>
//       Prints how many keys the project's metadata store holds and their
//       bytes ("<count> <bytes>"): what a full key listing sends.
//
// Uuids, version ids and keys are base64url, as the command API writes
// them. Exit status 0 on success, 1 with a message on stderr otherwise, 2
// for a wrong command line.
#include "StoppedJail.h"
#include "TreeExporter.h"
#include "TreeImporter.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/AccessControlListRole.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/About.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/EntryModel.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Realm/Realm.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Wemba/Application/Application.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/CreatedKeys.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Enum.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

const char* const jailToolUsage =
    "usage:\n"
    "  pylvan-jail-tool commit <jail> <project-uuid> <dir>\n"
    "  pylvan-jail-tool export <jail> <project-uuid> <out-dir> [version-id]\n"
    "  pylvan-jail-tool invite <jail> <project-uuid> <device-key> <role> [<invitee-jail>]\n"
    "  pylvan-jail-tool create <jail> <realm-key> <name>\n"
    "  pylvan-jail-tool ticket <jail> <project-uuid> <file-path> [<valid-seconds>]\n"
    "  pylvan-jail-tool keys <jail> <project-uuid>\n";

// A command line that does not fit a command.
struct UsageError {
    QString message;
};

void printLine(const QString& line)
{
    QTextStream(stdout) << line << '\n';
}

// The project of a descriptor that this device can edit.
QSharedPointer<Project> loadedProject(const ProjectDescriptor& descriptor, const QString& uuidText)
{
    const QSharedPointer<Project> project = descriptor.project();
    if (!project)
        throw RuntimeException(
            QStringLiteral("Project %1 is not loaded on this device (state %2)")
                .arg(uuidText, Enum::toString(descriptor.state())),
            {}, HERE);
    return project;
}

PublicKey keyArgument(const QString& text, const QString& what)
{
    const std::optional<PublicKey> key = PublicKey::fromBase64(text, std::nothrow);
    if (!key || !key->isValid())
        throw RuntimeException(QStringLiteral("Invalid %1 %2").arg(what, text), {}, HERE);
    return *key;
}

// Writes the object names (the keys in lower-case hex, as the store names
// the objects), one a line, into a new file in the temporary directory; its
// path, or nothing when it could not be written.
QString writeObjectNames(const QSet<QByteArray>& keys, const QString& uuid)
{
    QList<QByteArray> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("pylvan-commit-%1-XXXXXX.txt").arg(uuid)));
    file.setAutoRemove(false);
    if (!file.open())
        return QString();
    for (const QByteArray& key : sorted) {
        if (file.write(key.toHex() + '\n') < 0) {
            file.remove();
            return QString();
        }
    }
    return file.fileName();
}

// The store as a message names it within a sentence: "the Swift container
// ...", "the S3 bucket ...".
QString storeInSentence(const ProjectStore& store)
{
    QString name = store.contentStoreName();
    if (!name.isEmpty())
        name[0] = name[0].toLower();
    return name;
}

// The failure of a commit into a remote content store, and what became of
// the objects the commit's own writes created (a write of an object the
// store already held creates none): no version uses them, since the version
// that would name them was never made. They are deleted by name, and only
// they: whatever else the store holds, written by the daemon before it
// stopped or by anyone else, stays, however late the store's listing shows
// it. The message says so, or counts those whose deletion the store did not
// confirm and names them in a file.
RuntimeException failedCommit(const Exception& failure, ProjectStore& store, const QString& uuid,
                              const QSet<QByteArray>& created)
{
    const QString storeName = storeInSentence(store);
    QString text = failure.message();
    if (created.isEmpty()) {
        text += QStringLiteral(". The commit stored no new object in %1").arg(storeName);
        return RuntimeException(text, {}, HERE);
    }
    QList<QByteArray> sorted(created.begin(), created.end());
    std::sort(sorted.begin(), sorted.end());
    QString removeCause;
    const QSet<QByteArray> removed = store.removeContentObjects(sorted, removeCause);
    QSet<QByteArray> left = created;
    left.subtract(removed);
    if (left.isEmpty()) {
        text += QStringLiteral(". The %1 objects the commit had stored in %2 are deleted again")
                    .arg(created.size())
                    .arg(storeName);
        return RuntimeException(text, {}, HERE);
    }
    const QString names = writeObjectNames(left, uuid);
    text += QStringLiteral(". The commit left %1 objects in %2 that no version uses and could not delete them (%3); %4, "
                           "one a line as the store names them: delete those objects, and only those, once the store "
                           "answers")
                .arg(left.size())
                .arg(storeName, removeCause,
                     names.isEmpty() ? QStringLiteral("their names could not be written to a file")
                                     : QStringLiteral("their names are in %1").arg(names));
    return RuntimeException(text, {}, HERE);
}

int commitCommand(const QStringList& args)
{
    if (args.size() != 3)
        throw UsageError{QStringLiteral("commit takes <jail> <project-uuid> <dir>")};
    if (!QFileInfo(args[2]).isDir())
        throw RuntimeException(QStringLiteral("%1 is not a directory").arg(args[2]), {}, HERE);
    StoppedJail jail(args[0]);
    ProjectDescriptor& descriptor = jail.descriptor(args[1]);
    const QSharedPointer<Project> project = loadedProject(descriptor, args[1]);
    const ProjectVersionPtr head = project->headVersion();
    if (!head)
        throw RuntimeException(QStringLiteral("Project %1 has no head this device can read").arg(args[1]), {}, HERE);
    const std::shared_ptr<const Dir> headRoot = head->root();
    if (!headRoot)
        throw RuntimeException(QStringLiteral("The head's tree of project %1 cannot be read here").arg(args[1]), {},
                               HERE);
    ProjectStore& store = *descriptor.store();
    TreeImporter importer(store);
    // A remote store records the objects the commit's writes create, so
    // that a failed commit can delete those, and only those.
    const std::shared_ptr<CreatedKeys> created = store.recordCreatedContentObjects();
    ProjectVersionPtr version;
    try {
        const std::shared_ptr<Dir> root = importer.import(QDir(args[2]), headRoot->name());
        // The head holds this very tree (a commit run again, or one cut
        // short once it had made its version): there is no version to make.
        if (store.storeDirEntry(*root) == head->rootKey()) {
            const QString headId = toBase64Url(head->versionId());
            std::fprintf(stderr, "pylvan-jail-tool: Nothing changed: the head %s already holds the tree of %s\n",
                         qPrintable(headId), qPrintable(args[2]));
            printLine(headId);
            return 0;
        }
        version = project->updateVersionRootDir(head, root);
        if (!version)
            throw RuntimeException(QStringLiteral("Could not make a version of %1 (see the log)").arg(args[2]), {},
                                   HERE);
    } catch (const Exception& e) {
        if (!created)
            throw;
        throw failedCommit(e, store, args[1], created->keys());
    }
    project->merge(version);
    printLine(toBase64Url(version->versionId()));
    return 0;
}

int exportCommand(const QStringList& args)
{
    if (args.size() != 3 && args.size() != 4)
        throw UsageError{QStringLiteral("export takes <jail> <project-uuid> <out-dir> [version-id]")};
    StoppedJail jail(args[0]);
    ProjectDescriptor& descriptor = jail.descriptor(args[1]);
    const QSharedPointer<Project> project = loadedProject(descriptor, args[1]);
    ProjectVersionPtr version;
    if (args.size() == 4) {
        const QByteArray id = fromBase64Url(args[3]);
        try {
            version = id.isEmpty() ? ProjectVersionPtr() : project->getVersionById(id);
        } catch (const Exception&) {
            version.reset();
        }
        if (!version)
            throw RuntimeException(QStringLiteral("No version %1 in project %2").arg(args[3], args[1]), {}, HERE);
    } else {
        const Set<ProjectVersionPtr> heads = project->headVersions();
        if (heads.size() != 1) {
            QStringList ids;
            for (const ProjectVersionPtr& head : heads)
                ids << toBase64Url(head->versionId());
            throw RuntimeException(
                QStringLiteral("Project %1 has %2 heads; name one of: %3").arg(args[1]).arg(heads.size()).arg(ids.join(' ')),
                {}, HERE);
        }
        version = *heads.begin();
    }
    const std::shared_ptr<const Dir> root = version->root();
    if (!root)
        throw RuntimeException(QStringLiteral("The tree of version %1 cannot be read here").arg(toBase64Url(version->versionId())),
                               {}, HERE);
    TreeExporter(*descriptor.store()).exportTree(*root, args[2]);
    return 0;
}

// The invitee's stopped jail, held until the invitation is written into it;
// refused unless its device key is the invited one.
std::unique_ptr<StoppedJail> openInviteeJail(const QString& path, const PublicKey& invitee)
{
    auto jail = std::make_unique<StoppedJail>(path);
    if (jail->deviceKey().publicKey() != invitee)
        throw RuntimeException(QStringLiteral("The device key of %1 is %2, not %3")
                                   .arg(path, jail->deviceKey().publicKey().encodeBase64(), invitee.encodeBase64()),
                               {}, HERE);
    return jail;
}

// Seals the pending invitation to the invitee's own key, as an older release
// kept it, into the invitee's "invitations" directory.
void plantInvitation(const StoppedJail& inviteeJail, const PendingInvitation& pending,
                     const AccessControlListMember& member)
{
    const QDir folder(inviteeJail.dataDirectory().filePath(QStringLiteral("invitations")));
    if (!QDir().mkpath(folder.path()))
        throw RuntimeException(QStringLiteral("Could not make %1").arg(folder.path()), {}, HERE);
    const QString name = toBase64Url(member.invitationPublicKey().byteArray()) + QStringLiteral(".PylvanInvitation");
    QSaveFile file(folder.filePath(name));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(inviteeJail.deviceKey().encrypt(ModelToBix::convert(pending, true))) < 0 || !file.commit())
        throw RuntimeException(QStringLiteral("Could not write %1: %2").arg(file.fileName(), file.errorString()), {},
                               HERE);
}

int inviteCommand(const QStringList& args)
{
    if (args.size() != 4 && args.size() != 5)
        throw UsageError{QStringLiteral("invite takes <jail> <project-uuid> <device-key> <role> [<invitee-jail>]")};
    const PublicKey invitee = keyArgument(args[2], QStringLiteral("device key"));
    const std::optional<AccessControlListRole> role = Enum::fromString<AccessControlListRole>(args[3]);
    if (!role)
        throw RuntimeException(QStringLiteral("Invalid role %1").arg(args[3]), {}, HERE);
    if (args.size() == 5 && QFileInfo(args[4]).absoluteFilePath() == QFileInfo(args[0]).absoluteFilePath())
        throw RuntimeException(QStringLiteral("The invitee's jail is the inviter's"), {}, HERE);

    StoppedJail jail(args[0]);
    // Checked before anything changes in the project.
    const std::unique_ptr<StoppedJail> inviteeJail = args.size() == 5 ? openInviteeJail(args[4], invitee) : nullptr;
    ProjectDescriptor& descriptor = jail.descriptor(args[1]);
    const QSharedPointer<Project> project = loadedProject(descriptor, args[1]);
    const std::optional<std::reference_wrapper<Realm::Realm>> realm = descriptor.realm();

    // The steps of the member route: the inviter is the realm's user, the
    // list's name the project's; only an administrator may invite.
    const QString inviter = realm ? realm->get().currentUserName() : QString();
    const ProjectVersionPtr head = project->headVersion();
    const QString listName = !project->isDecryptable() ? QStringLiteral("Facilitator Project")
                             : head                     ? head->name().value_or(QString())
                                                        : QString();
    AccessControl accessControl = project->accessControl();
    if (!accessControl.mayManageUsers(jail.deviceKey().publicKey()))
        throw RuntimeException("Admin privileges are required", {}, HERE);
    const AccessControlListMember member =
        accessControl.deviceInvitation(inviter, listName, *role, invitee, jail.deviceKey());
    project->merge(project->updateVersionAccessControl(project->headVersion(), accessControl));
    printLine(toBase64Url(member.invitationPublicKey().byteArray()));

    if (inviteeJail) {
        PendingInvitation pending(member, QByteArray(), {});
        pending.realmKey(realm ? realm->get().peerKey() : PeerKey(PrivateKey::random().publicKey()));
        plantInvitation(*inviteeJail, pending, member);
    }
    return 0;
}

int createCommand(const QStringList& args)
{
    if (args.size() != 3)
        throw UsageError{QStringLiteral("create takes <jail> <realm-key> <name>")};
    const PeerKey realmKey = keyArgument(args[1], QStringLiteral("realm key"));
    StoppedJail jail(args[0]);
    const std::optional<std::reference_wrapper<Realm::Realm>> realm = jail.realms().realm(realmKey);
    if (!realm)
        throw RuntimeException(
            QStringLiteral("No realm %1 is registered in %2").arg(args[1], jail.dataDirectory().path()), {}, HERE);
    ProjectDescriptor& descriptor = jail.projects().createProject(args[2], QString(), QString(), realm, std::nullopt);
    printLine(toBase64Url(descriptor.projectUuid()));
    return 0;
}

int ticketCommand(const QStringList& args)
{
    if (args.size() != 3 && args.size() != 4)
        throw UsageError{QStringLiteral("ticket takes <jail> <project-uuid> <file-path> [<valid-seconds>]")};
    if (!args[2].startsWith('/'))
        throw RuntimeException(QStringLiteral("The file path %1 does not start with /").arg(args[2]), {}, HERE);
    qint64 validSeconds = 86400;
    if (args.size() == 4) {
        bool ok = false;
        validSeconds = args[3].toLongLong(&ok);
        if (!ok || validSeconds < -315360000 || validSeconds > 315360000)
            throw RuntimeException(QStringLiteral("Invalid number of seconds %1").arg(args[3]), {}, HERE);
    }
    StoppedJail jail(args[0]);
    ProjectDescriptor& descriptor = jail.descriptor(args[1]);
    const QSharedPointer<Project> project = loadedProject(descriptor, args[1]);
    const QByteArray ticket = QuickShareTicket::generate(jail.deviceKey(), project, args[2],
                                                         QDateTime::currentDateTimeUtc().addSecs(validSeconds));
    printLine(toBase64Url(ticket));
    return 0;
}

int keysCommand(const QStringList& args)
{
    if (args.size() != 2)
        throw UsageError{QStringLiteral("keys takes <jail> <project-uuid>")};
    StoppedJail jail(args[0]);
    const std::shared_ptr<ProjectStore> store = jail.descriptor(args[1]).store();
    if (!store)
        throw RuntimeException(QStringLiteral("Project %1 has no store here").arg(args[1]), {}, HERE);
    qint64 count = 0;
    qint64 bytes = 0;
    for (const QByteArray& key : store->metadata().ciphertext().reader().keys()) {
        ++count;
        bytes += key.size();
    }
    printLine(QStringLiteral("%1 %2").arg(count).arg(bytes));
    return 0;
}

int runJailTool(const QStringList& arguments)
{
    if (arguments.isEmpty())
        throw UsageError{QStringLiteral("no command")};
    const QString command = arguments.first();
    const QStringList args = arguments.mid(1);
    if (command == QLatin1String("commit"))
        return commitCommand(args);
    if (command == QLatin1String("export"))
        return exportCommand(args);
    if (command == QLatin1String("invite"))
        return inviteCommand(args);
    if (command == QLatin1String("create"))
        return createCommand(args);
    if (command == QLatin1String("ticket"))
        return ticketCommand(args);
    if (command == QLatin1String("keys"))
        return keysCommand(args);
    throw UsageError{QStringLiteral("unknown command %1").arg(command)};
}

} // namespace

int main(int argc, char** argv)
{
    EntryModel::initialize();
    QCoreApplication application(argc, argv);
    Application::init();
    Application::setInfo(About::name(), About::version().toString(), About::name(), About::domain());
    try {
        Logging::init(Severity::Warning, {});
        return runJailTool(application.arguments().mid(1));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "pylvan-jail-tool: %s\n%s", qPrintable(e.message), jailToolUsage);
        return 2;
    } catch (const Exception& e) {
        std::fprintf(stderr, "pylvan-jail-tool: %s\n", qPrintable(e.message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pylvan-jail-tool: %s\n", e.what());
        return 1;
    }
}
