// A project's invitations on disk: one sealed file each, read back after a
// restart, bad files skipped, and removal that never strands an invitation.
#include "Pylvan/ProjectDatabase/InvitationStore.h"

#include "InvitationFixture.h"
#include "Support/ChildProcess.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/NotFoundException.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace InvitationStoreTestLocal {

namespace {

using InvitationFixture::InvitationTest;
using TestSupport::readFile;
using TestSupport::thrownMessage;
using TestSupport::writeFile;

// Each test gets a temporary directory of its own, and the store's folder is a subfolder of it
// that does not exist yet, so making the folder is part of what the store has to do. The
// invitations come from the base fixture. A second store over the same folder stands for a restart
// of the daemon.
class InvitationStoreTest : public InvitationTest {
protected:
    void SetUp() override
    {
        InvitationTest::SetUp();
        // A fatal failure in SetUp keeps googletest from running the test body, so no test works
        // on a path without a directory behind it.
        ASSERT_TRUE(directory.isValid());
    }

    // The files in the store's folder, by name.
    QStringList files() const { return QDir(path).entryList(QDir::Files, QDir::Name); }

    // The plain text a file must hold once it is decrypted. It is compared byte for byte, so it
    // has to use the same JSON layout as the store: Qt's default, indented one.
    static QByteArray documentText(const ProjectInvitation& invitation)
    {
        return QJsonDocument(invitation.toJson()).toJson();
    }

    // Must stay declared before path, whose initializer calls it; members are initialized in the
    // order of their declaration.
    QTemporaryDir directory;
    const QString path = directory.filePath("invitations");
};

// Writes one invitation of each kind, checks name, size and content of the files, then lets a
// second store read the folder. The inner scope destroys the first store, so the second can know
// the invitations only from disk.
TEST_F(InvitationStoreTest, FilesAreSealedToTheDeviceAndReloadAfterARestart)
{
    const ProjectInvitation device = deviceInvitation();
    const ProjectInvitation email = emailInvitation();
    {
        InvitationStore store(path, invitedDevice);
        EXPECT_TRUE(QDir(path).exists());
        EXPECT_TRUE(store.all().empty());
        store.addOrUpdate(device);
        store.addOrUpdate(email);

        for (const ProjectInvitation& invitation : {device, email}) {
            const QString name = invitation.invitationPublicKey().encodeBase64() + ".PylvanInvitation";
            // 43 is the length of 32 key bytes in base64 without padding (256 bits / 6, rounded
            // up), and 17 is the length of the ending with its dot.
            EXPECT_EQ(name.size(), 43 + 17);
            EXPECT_EQ(store.fileName(invitation), QDir(path).filePath(name));
            const QByteArray bytes = readFile(store.fileName(invitation));
            // Sealing adds 40 bytes to the text. The sizes of the bad files in the next test are
            // built on the same 40.
            EXPECT_EQ(bytes.size(), documentText(invitation).size() + 40);
            EXPECT_EQ(invitedDevice.decrypt(bytes), documentText(invitation));
            EXPECT_EQ(store.find(invitation.invitationPublicKey()), invitation);
        }
        EXPECT_EQ(store.all(), (std::set<ProjectInvitation>{device, email}));
        EXPECT_EQ(files().size(), 2);
    }

    // Capturing starts only now, so the count below covers the reload and not the writes above.
    TestSupport::LogCapture log;
    InvitationStore reloaded(path, invitedDevice);
    EXPECT_EQ(reloaded.all(), (std::set<ProjectInvitation>{device, email}));
    // The e-mail invitation opens only with its invitation key, which this store was never handed,
    // so whatever it needs to show the name has to come from the file.
    EXPECT_EQ(reloaded.find(email.invitationPublicKey()).inviterName(), "inviting user");
    EXPECT_EQ(log.count(Severity::Error), 0) << log.fullMessages().join('\n').toStdString();
}

// Puts one good invitation among files that each fail at a different step of loading. A bad file
// must cost one log entry, not the load of the others, and must not be deleted.
TEST_F(InvitationStoreTest, FilesThatDoNotLoadAreLoggedAndTheOthersLoad)
{
    const ProjectInvitation good = deviceInvitation();
    {
        InvitationStore store(path, invitedDevice);
        store.addOrUpdate(good);
    }
    // An invitation of another device, in that device's store.
    const MemberFixture::Invitation email = inviteWeak();
    QTemporaryDir otherDirectory;
    InvitationStore otherStore(otherDirectory.path(), otherDevice);
    otherStore.addOrUpdate(ProjectInvitation(email.member, realm, otherDevice, email.invitationKey));
    // The next statement calls first() on the same listing, which must not be empty.
    ASSERT_EQ(QDir(otherDirectory.path()).entryList(QDir::Files).size(), 1);
    const QString otherFile =
        QDir(otherDirectory.path()).filePath(QDir(otherDirectory.path()).entryList(QDir::Files).first());

    struct Case {
        const char* file;
        QByteArray content;
        QString error;
    };
    // The sizes sit on the edges of the checks. 39 bytes are one fewer than sealing alone adds; 40
    // pass that check but do not decrypt. Sealed empty content decrypts to nothing and gets a
    // message of its own. The last file is one byte over the limit: the largest document, 40 bytes
    // of sealing and 1 more. None of the names has the usual ending, so the errors also show that
    // files are read whatever they are called.
    const std::vector<Case> cases{
        {"otherDevice", readFile(otherFile), "Could not decrypt message"},
        {"short", QByteArray(39, 'x'), "box is too small for encrypted data"},
        {"empty", invitedDevice.encrypt(QByteArray()), "Could not decrypt file contents"},
        {"fortyBytes", QByteArray(40, 'x'), "Could not decrypt message"},
        // No object: no member and no realm key.
        {"notJson", invitedDevice.encrypt(QByteArray("not an invitation")), "Invalid size byte array for public key"},
        {"tooLarge", QByteArray(ProjectInvitation::maximumDocumentBytes + 41, 'x'), "Invitation file is too large"},
    };
    for (const Case& c : cases)
        writeFile(QDir(path).filePath(c.file), c.content);
    // A subfolder is no invitation file. It must be passed over silently, or the error count below
    // would be one too high.
    ASSERT_TRUE(QDir(path).mkdir("folder"));

    TestSupport::LogCapture log;
    InvitationStore store(path, invitedDevice);
    EXPECT_EQ(store.all(), std::set<ProjectInvitation>{good});

    // Exactly one error for each case: neither the good file nor the subfolder may add one.
    ASSERT_EQ(log.count(Severity::Error), int(cases.size()));
    // Keyed by file path, so the check does not depend on the order in which the store reads the
    // folder.
    std::map<QString, QString> errors;
    for (const LogEvent& event : log.events()) {
        if (event.severity != Severity::Error)
            continue;
        EXPECT_EQ(event.messageTemplate, "Could not load invitation from disk.");
        errors[event.variables.value("fi.filePath()").toString()] = event.variables.value("e.message()").toString();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A file without a log entry yields an empty string here and so fails the comparison under
        // its own name.
        EXPECT_EQ(errors[QDir(path).filePath(c.file)], c.error);
        // The file stays for whoever can read it.
        EXPECT_TRUE(QFile::exists(QDir(path).filePath(c.file)));
    }
}

// The copy has another name but the same content. Invitations are told apart by their public key
// and not by file name, so the second file is neither a second invitation nor an error.
TEST_F(InvitationStoreTest, TwoFilesOfOneInvitationLoadAsOne)
{
    const ProjectInvitation invitation = emailInvitation();
    {
        InvitationStore store(path, invitedDevice);
        store.addOrUpdate(invitation);
        ASSERT_TRUE(QFile::copy(store.fileName(invitation), QDir(path).filePath("copy")));
    }
    TestSupport::LogCapture log;
    InvitationStore store(path, invitedDevice);
    EXPECT_EQ(store.all(), std::set<ProjectInvitation>{invitation});
    EXPECT_EQ(log.count(Severity::Error), 0);
}

// The store holds another invitation, so the look-ups fail for the key and not because the store
// is empty. The failed removal must leave that invitation alone.
TEST_F(InvitationStoreTest, AbsentInvitationsAreNotFound)
{
    InvitationStore store(path, invitedDevice);
    store.addOrUpdate(deviceInvitation());
    const PublicKey absent = PrivateKey::random().publicKey();
    // Written out instead of using thrownMessage because the type matters here: callers can catch
    // NotFoundException apart from other failures, as the reader thread in the last test does.
    try {
        store.find(absent);
        ADD_FAILURE() << "found an absent invitation";
    } catch (const NotFoundException& e) {
        EXPECT_EQ(e.message(), "Invitation not found");
    }
    EXPECT_EQ(thrownMessage([&] { store.remove(absent); }), "Invitation not found");
    EXPECT_EQ(store.all().size(), 1u);
}

// Follows one invitation through four updates: an equal one, one that adds the invitation key, one
// for another realm, and an accepted one. The file shows each time whether the store wrote.
TEST_F(InvitationStoreTest, AnUpdateIsWrittenOnlyWhenItChangesTheInvitation)
{
    // Kept in its raw form so that the same member can be wrapped again with the invitation key or
    // with another realm key.
    const MemberFixture::Invitation invited = inviteDevice();
    const ProjectInvitation stored(invited.member, realm, invitedDevice, std::nullopt);
    InvitationStore store(path, invitedDevice);
    store.addOrUpdate(stored);
    const QString file = store.fileName(stored);

    // Equal: nothing is written (the removed file does not come back).
    ASSERT_TRUE(QFile::remove(file));
    store.addOrUpdate(stored);
    EXPECT_FALSE(QFile::exists(file));
    // The same member, now with its invitation key. That is a change, so the file removed above is
    // written again.
    store.addOrUpdate(ProjectInvitation(invited.member, realm, invitedDevice, invited.invitationKey));
    ASSERT_TRUE(QFile::exists(file));
    const ProjectInvitation keyed = store.find(stored.invitationPublicKey());
    EXPECT_TRUE(keyed.toJson().contains("invitationPrivateKey"));
    const QByteArray keyedFile = readFile(file);

    // Another realm: refused, the invitation and its file stay.
    ProjectInvitation otherRealm(invited.member, PrivateKey::random().publicKey(), invitedDevice, std::nullopt);
    // Accepted as well, so there would be something to write if the realm key were not compared
    // first.
    otherRealm.accept();
    EXPECT_EQ(thrownMessage([&] { store.addOrUpdate(otherRealm); }), "Update: Realm key mismatch");
    EXPECT_EQ(store.find(stored.invitationPublicKey()), keyed);
    EXPECT_EQ(readFile(file), keyedFile);

    // An answered copy: the fittest member is stored and written.
    ProjectInvitation accepted = stored;
    // This copy was made without the invitation key. After the update the store must have both:
    // the acceptance from the copy and the key it already held.
    accepted.accept();
    store.addOrUpdate(accepted);
    EXPECT_TRUE(store.find(stored.invitationPublicKey()).isAccepted());
    // A new store reads the folder again, which shows that the acceptance reached the file and not
    // just the map.
    EXPECT_TRUE(InvitationStore(path, invitedDevice).find(stored.invitationPublicKey()).isAccepted());
    // The stored key stays.
    EXPECT_TRUE(store.find(stored.invitationPublicKey()).toJson().contains("invitationPrivateKey"));
}

// The file has to be written before the map changes. Otherwise a failed write would leave an
// invitation in memory that is gone after the next start.
TEST_F(InvitationStoreTest, AFailedWriteLeavesTheStoreAsItWas)
{
    InvitationStore store(path, invitedDevice);
    const ProjectInvitation first = deviceInvitation();
    store.addOrUpdate(first);
    // The folder is replaced by a file, so no invitation file can be made.
    ASSERT_TRUE(QFile::remove(store.fileName(first)));
    // With a plain file in its place the folder can neither be found nor made again, whatever
    // rights the test runs with.
    ASSERT_TRUE(QDir(path).removeRecursively());
    writeFile(path, "not a folder");

    EXPECT_EQ(thrownMessage([&] { store.addOrUpdate(emailInvitation()); }),
              "Dir doesn't exist and could not be created. " + path);
    ProjectInvitation accepted = first;
    accepted.accept();
    // Only the fact that something is thrown is checked; the text is left open.
    EXPECT_NE(thrownMessage([&] { store.addOrUpdate(accepted); }), "<nothing thrown>");
    // The new invitation must not appear, and the first must still equal its unanswered state.
    EXPECT_EQ(store.all(), std::set<ProjectInvitation>{first});

    // A folder that cannot be made is refused at construction too.
    const QString below = QDir(path).filePath("invitations");
    EXPECT_EQ(thrownMessage([&] { InvitationStore(below, invitedDevice); }),
              "Dir doesn't exist and could not be created. " + below);
}

// Removal has to end with the invitation gone from both the map and the folder. A missing file is
// already in that state, so it is no failure, for remove() and for removeAll() alike.
TEST_F(InvitationStoreTest, RemovingDeletesTheFileAndAVanishedFileCountsAsDeleted)
{
    InvitationStore store(path, invitedDevice);
    const ProjectInvitation kept = deviceInvitation();
    const ProjectInvitation removed = emailInvitation();
    const ProjectInvitation vanished = deviceInvitation();
    for (const ProjectInvitation& invitation : {kept, removed, vanished})
        store.addOrUpdate(invitation);

    store.remove(removed.invitationPublicKey());
    EXPECT_FALSE(QFile::exists(store.fileName(removed)));
    EXPECT_EQ(thrownMessage([&] { store.find(removed.invitationPublicKey()); }), "Invitation not found");

    // Its file gone on its own, the invitation is still removed.
    ASSERT_TRUE(QFile::remove(store.fileName(vanished)));
    EXPECT_NO_THROW(store.remove(vanished.invitationPublicKey()));
    EXPECT_EQ(store.all(), std::set<ProjectInvitation>{kept});
    // Read back from disk, so a file left behind by either removal would show up here.
    EXPECT_EQ(InvitationStore(path, invitedDevice).all(), std::set<ProjectInvitation>{kept});

    // Gives removeAll() one invitation with a file and one without; it must clear both without
    // throwing.
    store.addOrUpdate(removed);
    ASSERT_TRUE(QFile::remove(store.fileName(removed)));
    EXPECT_NO_THROW(store.removeAll());
    EXPECT_TRUE(store.all().empty());
    EXPECT_TRUE(files().isEmpty());
}

// In a user and mount namespace of its own: makes the first file of the
// folder undeletable (a read-only bind mount of it onto itself), then
// removes all invitations of the store. Exit 77 with the reason when the
// mount cannot be made.
TEST_CHILD(invitationStoreRemoveAllWithMountedFile)
{
    // The child is a process of its own and does not run the fixture's SetUp, so it has to
    // initialize the library before it uses keys.
    Cryptography::init();
    const QString folder = args.value(0);
    const std::optional<PrivateKey> device = PrivateKey::fromBase64(args.value(1), std::nothrow);
    const QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
    // Each failing step has its own exit code from 2 to 6, so the parent's report tells how far
    // the child came. 77 is kept for a mount that is not permitted, which the parent turns into a
    // skip.
    if (!device || names.size() != 3) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    const QByteArray mounted = QDir(folder).filePath(names.first()).toLocal8Bit();
    // Two calls are needed because Linux ignores the read-only flag on the call that makes a bind
    // mount; only a remount applies it. While the mount exists, unlinking the file fails in this
    // namespace, even for root, as it is a mount point.
    if (::mount(mounted.constData(), mounted.constData(), nullptr, MS_BIND, nullptr) != 0
        || ::mount(nullptr, mounted.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        fprintf(stderr, "cannot bind-mount a file read-only: %s\n", strerror(errno));
        return 77;
    }

    InvitationStore store(folder, *device);
    // The mounted file must still be readable, so that the removal starts from all three
    // invitations.
    if (store.all().size() != 3) {
        fprintf(stderr, "loaded %zu invitations\n", store.all().size());
        return 3;
    }
    const QString message = thrownMessage([&] { store.removeAll(); });
    if (message != "Failed to remove all invitations") {
        fprintf(stderr, "removeAll: %s\n", qPrintable(message));
        return 4;
    }
    if (!store.all().empty()) {
        fprintf(stderr, "invitations left in the map\n");
        return 5;
    }
    // Only the mounted file may remain. The other two are gone, so one failure did not end the
    // removal.
    const QStringList left = QDir(folder).entryList(QDir::Files, QDir::Name);
    if (left != QStringList{names.first()}) {
        fprintf(stderr, "files left: %s\n", qPrintable(left.join(' ')));
        return 6;
    }
    return 0;
}

// Root can delete ordinary files whatever their mode, so the failure is made with a mount, in a
// child process with namespaces of its own.
TEST_F(InvitationStoreTest, RemoveAllEmptiesTheMapEvenWhenAFileStays)
{
    QProcess probe;
    // Tries the namespaces with a command that does nothing, so that a system which forbids them
    // or lacks the tool skips the test instead of failing it.
    probe.start("unshare", {"-r", "-m", "true"});
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        GTEST_SKIP() << "needs unshare -rm (user and mount namespaces): "
                     << (probe.error() == QProcess::FailedToStart ? "unshare(1) not found"
                                                                   : probe.readAllStandardError().trimmed().constData());
    {
        // The scope ends this store before the child opens another one on the same folder.
        InvitationStore store(path, invitedDevice);
        for (const ProjectInvitation& invitation : {deviceInvitation(), deviceInvitation(), emailInvitation()})
            store.addOrUpdate(invitation);
    }
    // Sorted by name, as in the child, so first() is the same file in both processes.
    const QStringList before = files();
    ASSERT_EQ(before.size(), 3);

    TestSupport::ChildProcess child("invitationStoreRemoveAllWithMountedFile", {path, invitedDevice.keyBase64()});
    // -r maps the user to root inside the new user namespace, which allows mounting there; -m
    // keeps the mounts out of this process's view.
    child.setWrapper({"unshare", "-r", "-m"});
    child.start();
    const TestSupport::ChildResult result = child.wait();
    ASSERT_TRUE(result.exited) << result.err.constData();
    if (result.exitCode == 77)
        GTEST_SKIP() << result.err.trimmed().constData();
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();

    // Outside the namespace the mount is gone and the file it kept is here.
    EXPECT_EQ(files(), QStringList{before.first()});
    // The map was emptied but one file stayed, so that one invitation is back after a restart.
    EXPECT_EQ(InvitationStore(path, invitedDevice).all().size(), 1u);
}

// One thread looks up and lists while the main thread adds, updates and removes. The reader must
// see whole invitations or none, never a half-written one.
TEST_F(InvitationStoreTest, FindOnAnotherThreadWhileTheMainThreadWrites)
{
    std::vector<ProjectInvitation> invitations;
    // The reader uses this list of its own and never touches the vector the writer walks through.
    std::vector<PublicKey> keys;
    for (int i = 0; i < 12; ++i) {
        invitations.push_back(i % 2 ? deviceInvitation() : emailInvitation());
        keys.push_back(invitations.back().invitationPublicKey());
    }
    InvitationStore store(path, invitedDevice);

    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::atomic<int> passes{0};
    std::thread reader([&] {
        // The second condition makes sure of one full pass even if the writer is done before the
        // reader starts.
        while (!done.load() || passes.load() == 0) {
            for (const PublicKey& key : keys) {
                // Not finding a key is expected here: it may not have been added yet, or may
                // already be removed.
                try {
                    if (store.find(key).invitationPublicKey() != key)
                        ++mismatches;
                } catch (const NotFoundException&) {
                }
            }
            for (const ProjectInvitation& invitation : store.all()) {
                if (!invitation.aclMember().isValid())
                    ++mismatches;
            }
            ++passes;
        }
    });
    // Taken by value, as accept() changes the invitation. Each one is stored unanswered first and
    // accepted second, so the reader meets inserts as well as updates.
    for (ProjectInvitation invitation : invitations) {
        store.addOrUpdate(invitation);
        invitation.accept();
        store.addOrUpdate(invitation);
    }
    store.remove(keys.front());
    done = true;
    // The thread uses locals of this test, and destroying a std::thread that was not joined ends
    // the process.
    reader.join();

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(store.all().size(), keys.size() - 1);
    for (const ProjectInvitation& invitation : store.all())
        EXPECT_TRUE(invitation.isAccepted());
}

} // namespace

} // namespace InvitationStoreTestLocal
