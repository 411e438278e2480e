// Reads invitation files as a project's invitation store does, with a device
// key that is the same in every run. The first part of the input is a file
// as it lies on disk; the second is a plaintext that is first sealed to the
// device's key, so that the document reader behind the box is reached. Both
// files go into one folder, and a store is opened on it as well.
//
// Reading a file may only refuse with RuntimeException, and opening the
// store refuses nothing: a file that does not load is skipped. A file that
// is read holds a valid member; written back by the store, it reads to the
// same invitation, and the store then finds it and removes it again.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes invitation files of the device to dir
// and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/SeededKey.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/ProjectDatabase/InvitationStore.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QDir>
#include <QJsonDocument>

namespace {

using FuzzSupport::check;

const PrivateKey& device()
{
    static const PrivateKey key = FuzzSupport::seededKey('\x52');
    return key;
}

// Reads one file; when it reads, writes it back through the store and reads
// that again.
void checkFile(InvitationStore& store, const QString& path)
{
    std::optional<ProjectInvitation> read;
    try {
        read.emplace(store.fromDisk(path));
    } catch (const RuntimeException&) {
        return;
    }
    check(read->aclMember().isValid(), "a file with an invalid member was read");
    // A compact text near the bound may grow past it when written indented;
    // the store refuses to write that.
    if (QJsonDocument(read->toJson()).toJson().size() > ProjectInvitation::maximumDocumentBytes)
        return;
    store.addOrUpdate(*read);
    const QString written = store.fileName(*read);
    check(store.fromDisk(written) == *read, "a written file reads to another invitation");
    check(store.find(read->invitationPublicKey()) == *read, "the stored invitation is another one");
    store.remove(read->invitationPublicKey());
    check(!QFile::exists(written), "a removed invitation left its file");
}

void writeSeeds(const QString& directory)
{
    const PrivateKey owner = PrivateKey::random();
    AccessControl acl(owner);
    const UnencryptedInvitation email =
        acl.emailInvitation("owner", "project", AccessControlListRole::Participant, "device@example.org", owner);
    const PeerKey realm = PrivateKey::random().publicKey();
    ProjectInvitation keyed(email.accessControlListMember(), realm, device(),
                            PrivateKey(ByteArray(email.unencryptedInvitationKey())));
    ProjectInvitation addressed(
        acl.deviceInvitation("owner", "project", AccessControlListRole::Observer, device().publicKey(), owner), realm,
        device(), std::nullopt);
    addressed.reject();

    const QString folder = FuzzFiles::freshDirectory(QStringLiteral("seeds"));
    InvitationStore store(folder, device());
    int n = 0;
    for (const ProjectInvitation& invitation : {keyed, addressed}) {
        store.addOrUpdate(invitation);
        const QByteArray file = FuzzFiles::readFile(store.fileName(invitation));
        const QByteArray text = QJsonDocument(invitation.toJson()).toJson();
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("invitation%1").arg(++n)),
                             FuzzFiles::join({file, text}));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    (void)device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 2);
    const QString folder = FuzzFiles::freshDirectory(QStringLiteral("invitations"));
    const QString onDisk = QDir(folder).filePath(QStringLiteral("onDisk"));
    FuzzFiles::writeFile(onDisk, parts.at(0));
    QString sealed;
    if (parts.size() > 1) {
        sealed = QDir(folder).filePath(QStringLiteral("sealed"));
        FuzzFiles::writeFile(sealed, device().encrypt(parts.at(1)));
    }

    std::optional<InvitationStore> opened;
    try {
        opened.emplace(folder, device());
    } catch (const Exception&) {
        check(false, "opening the store threw");
    }
    InvitationStore& store = *opened;
    check(store.all().size() <= 2, "more invitations than files");
    // A store reads a file once: what it loaded is what the reader reads.
    for (const ProjectInvitation& invitation : store.all())
        check(store.find(invitation.invitationPublicKey()) == invitation, "a loaded invitation is not found");
    store.removeAll();

    checkFile(store, onDisk);
    if (!sealed.isEmpty())
        checkFile(store, sealed);
    return 0;
}
