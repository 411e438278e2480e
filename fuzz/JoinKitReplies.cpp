// Reads arbitrary input as what a peer sends around an invitation reply: the
// first part as the wire form of an InvitationReplyResponse, read for a fixed
// invitee (its device key and invitation key), the second as the wire form
// of an InvitationReply and of a PushInvitationRequest, the third as a set
// of join-kit entries and extension entries. Decoding may only refuse with
// Exception, reading an answer and a kit's format only with
// RuntimeException. A kit that an answer yields is valid; a kit's format is
// data version 1 with a usable chunker; an entry found for the invitee is
// the tail of an entry that starts with its key.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes answers, replies and entries of real
// kits sealed to the fixed invitation key to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/SeededKey.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/InvitationReply.h"
#include "Pylvan/Access/InvitationReplyResponse.h"
#include "Pylvan/Access/PushInvitationRequest.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QDir>

namespace {

using FuzzSupport::check;

const PrivateKey& device()
{
    static const PrivateKey key = FuzzSupport::seededKey('d');
    return key;
}

const PrivateKey& invitationKey()
{
    static const PrivateKey key = FuzzSupport::seededKey('i');
    return key;
}

void checkFormat(const JoinKit& kit)
{
    try {
        const JoinKit::Format format = kit.format();
        check(format.dataVersion == 1, "a data version above the maximum was accepted");
        check(!format.contentChunker.configuration().isEmpty(), "a chunker without configuration");
    } catch (const RuntimeException&) {
    }
}

template <typename T>
std::optional<T> decode(const QByteArray& bytes)
{
    try {
        const T record = RPC::Payload<T>::decode(bytes);
        check(RPC::Payload<T>::decode(RPC::Payload<T>::encode(record)) == record, "a record does not read back");
        return record;
    } catch (const Exception&) {
        return std::nullopt;
    }
}

void checkAnswer(const QByteArray& bytes)
{
    const std::optional<InvitationReplyResponse> response = decode<InvitationReplyResponse>(bytes);
    if (!response)
        return;
    checkFormat(response->joinKit());
    try {
        const InvitationReplyResponse::Outcome outcome = response->read(device().publicKey(), invitationKey());
        if (!outcome.kickedMember) {
            check(outcome.kit.isValid(), "an answer yielded an invalid kit");
            checkFormat(outcome.kit);
        }
    } catch (const RuntimeException&) {
    }
}

void checkEntries(const QByteArray& bytes)
{
    Set<QByteArray> entries;
    for (const QByteArray& entry : bytes.split('\x1f'))
        entries.insert(entry);
    const QByteArray found = JoinKit::fromExtensions(entries, invitationKey().publicKey());
    if (!found.isEmpty()) {
        check(entries.contains(JoinKit::entryPrefix + invitationKey().publicKey().encode() + found),
              "a found entry is not in the set");
        try {
            checkFormat(JoinKit::open(found, invitationKey(), invitationKey().publicKey()));
        } catch (const RuntimeException&) {
        }
    }
    JoinKit kit;
    kit.extensions(entries);
    checkFormat(kit);
}

void writeSeeds(const QString& directory)
{
    AccessControl acl(PrivateKey::random());
    const JoinKit kit(ProjectVersionObject(), acl.serialize(), ProjectVersionInfo("Project", "", {}, QByteArray(64, 'r')),
                      QByteArray(32, 'c'), QByteArray(32, 'm'),
                      {JoinKit::dataVersionExtension(1), JoinKit::chunkingExtension("RollingHash:SmallChunks")});
    const QByteArray sealed = kit.asEncryptedExtension(invitationKey().publicKey());
    const InvitationReplyResponse plain(kit, QByteArray(32, 'h'), {});
    const InvitationReplyResponse entry(JoinKit(), QByteArray(32, 'h'), {sealed});
    const InvitationReplyResponse stripped(JoinKit(), {}, {InvitationReplyResponse::strippedAclPrefix + acl.serialize()});
    const InvitationReply reply(QByteArray(32, 'h'), acl.creator(), {});
    const QByteArray entries = sealed + '\x1f' + JoinKit::dataVersionExtension(2) + '\x1f' +
                               ModelToBix::convert(Extension("Other", "x", 1), true);
    const auto write = [&](const char* name, const InvitationReplyResponse& response) {
        FuzzFiles::writeFile(QDir(directory).filePath(QLatin1String(name)),
                             FuzzFiles::join({RPC::Payload<InvitationReplyResponse>::encode(response),
                                              RPC::Payload<InvitationReply>::encode(reply), entries}));
    };
    write("plain", plain);
    write("sealed", entry);
    write("stripped", stripped);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    (void)device();
    (void)invitationKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 3);
    checkAnswer(parts.at(0));
    if (parts.size() > 1) {
        (void)decode<InvitationReply>(parts.at(1));
        (void)decode<PushInvitationRequest>(parts.at(1));
    }
    if (parts.size() > 2)
        checkEntries(parts.at(2));
    return 0;
}
