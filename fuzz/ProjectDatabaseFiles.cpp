// Reads the files of the project database as a start reads them, with a
// device key that is the same in every run. The first byte picks the file,
// the rest is its content:
//   0  "contentStoreTemplate.json" as it lies on disk (a box);
//   1  a template plaintext, first sealed to the device's key so that the
//      JSON reader behind the box is reached;
//   2  "removedProjects", the graveyard file, as it lies on disk;
//   3  graveyard values: the parts of the rest are stored as the file's
//      values, then read back as access-control lists;
//   4  an old ".PylvanInvitation" file as it lies on disk;
//   5  an old invitation plaintext, sealed to the device's key first;
//   6  a ".ln" link file.
//
// A template that reads is a non-empty object; a failure is a
// RuntimeException (or what opening a box throws), nothing else. Every list
// read from the graveyard carries a 16-byte uuid and serialises again. An old
// invitation reads to a record with a member, or refuses.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the writers themselves to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/SeededKey.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QDir>
#include <QJsonDocument>

namespace {

using FuzzSupport::check;

const PrivateKey& device()
{
    static const PrivateKey key = FuzzSupport::seededKey('\x61');
    return key;
}

void writeSeed(const QString& directory, const QString& name, char kind, const QByteArray& content)
{
    FuzzFiles::writeFile(QDir(directory).filePath(name), QByteArray(1, kind) + content);
}

void writeSeeds(const QString& directory)
{
    const QByteArray templateJson =
        QJsonDocument(QJsonObject{{"type", "Partition"}, {"partitions", 4}}).toJson(QJsonDocument::Indented);
    writeSeed(directory, "template-box", 0, device().encrypt(templateJson));
    writeSeed(directory, "template-plain", 1, templateJson);
    writeSeed(directory, "template-empty", 1, "{}");

    const QString area = FuzzFiles::freshDirectory(QStringLiteral("seed"));
    const AccessControl list(device());
    const QString graveyard = area + QStringLiteral("/removedProjects");
    {
        PrivateKeyValueStore store(graveyard, device(), nullptr);
        store.put("a", list.serialize());
        store.put("b", "not a list");
    }
    writeSeed(directory, "graveyard-file", 2, FuzzFiles::readFile(graveyard));
    writeSeed(directory, "graveyard-values", 3,
              FuzzFiles::join({list.serialize(), AccessControl(device()).serialize()}));

    AccessControl invited(FuzzSupport::seededKey('\x62'));
    const AccessControlListMember member = invited.deviceInvitation(
        "inviter", "project", AccessControlListRole::Administrator, device().publicKey(), FuzzSupport::seededKey('\x62'));
    PendingInvitation pending(member, QByteArray(), {});
    pending.realmKey(PeerKey(FuzzSupport::seededKey('\x63').publicKey()));
    const QByteArray document = ModelToBix::convert(pending, true);
    writeSeed(directory, "invitation-file", 4, device().encrypt(document));
    writeSeed(directory, "invitation-plain", 5, document);
    writeSeed(directory, "invitation-plain-old", 5, ModelToBix::convert(PendingInvitation(member, QByteArray(), {}), true));

    const QString link = area + QStringLiteral("/l.ln");
    ProjectDirMover::writeLinkFile(link, area + QStringLiteral("/elsewhere/Rk3sHx0aQyW2bqUdQm7KZg"));
    writeSeed(directory, "link", 6, FuzzFiles::readFile(link));
}

void readTemplate(const QByteArray& box)
{
    try {
        const QJsonObject object = ProjectDatabase::contentStoreTemplateFromBox(box, device(), "template");
        check(!object.isEmpty(), "An empty template was read");
    } catch (const Exception&) {
    }
}

void checkLists(const List<std::shared_ptr<AccessControl>>& lists)
{
    for (const std::shared_ptr<AccessControl>& list : lists) {
        check(list != nullptr, "A graveyard list is null");
        check(list->uuid().size() == 16, "A graveyard list has no 16-byte uuid");
        const std::unique_ptr<AccessControl> again = AccessControl::deserialize(list->serialize());
        check(again && again->uuid() == list->uuid(), "A graveyard list did not serialise again");
    }
}

void readInvitation(const QByteArray& content)
{
    try {
        const PendingInvitation pending = backwardsCompPendingInvFromBytes(content, device());
        check(!pending.isEmpty(), "An empty pending invitation was read");
        try {
            pending.realmKey();
        } catch (const Exception&) {
        }
    } catch (const Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const QString area = FuzzFiles::freshDirectory(QStringLiteral("area"));
    switch (data[0] % 7) {
    case 0:
        readTemplate(rest);
        break;
    case 1:
        readTemplate(device().encrypt(rest));
        break;
    case 2: {
        const QString path = area + QStringLiteral("/removedProjects");
        FuzzFiles::writeFile(path, rest);
        try {
            checkLists(ProjectDatabase::aclsFromGraveyard(path, device()));
        } catch (const Exception&) {
        }
        break;
    }
    case 3: {
        const QString path = area + QStringLiteral("/removedProjects");
        {
            PrivateKeyValueStore store(path, device(), nullptr);
            int i = 0;
            for (const QByteArray& part : FuzzFiles::split(data + 1, size - 1, 8))
                store.put(QByteArray::number(i++), part);
        }
        checkLists(ProjectDatabase::aclsFromGraveyard(path, device()));
        break;
    }
    case 4:
        readInvitation(rest);
        break;
    case 5:
        readInvitation(device().encrypt(rest));
        break;
    default: {
        const QString link = area + QStringLiteral("/p.ln");
        FuzzFiles::writeFile(link, rest);
        const QString path = ProjectDirMover::readLinkFile(link);
        check(!path.contains(QChar(0)), "A link file read back a NUL");
        break;
    }
    }
    return 0;
}
