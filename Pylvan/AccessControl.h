#pragma once

#include "Pylvan/AccessControlList.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"

#include <QString>

#include <memory>
#include <optional>

namespace Object {
class Writer;
}

// A project's access-control list as the rest of the daemon uses it: the
// record with its validity computed once. It answers roles and permissions,
// finds members, and stores and strips the list. A plain value: copies are
// cheap (the record is shared copy-on-write), equality and hashing look at
// the record only.
class AccessControl {
public:
    // Holds the list; valid as the list's isValid says.
    explicit AccessControl(const AccessControlList& list);
    // The list of a new project: one accepted Administrator for the device,
    // invited by itself. Throws RuntimeException for an invalid device key or
    // when the list it builds does not check.
    explicit AccessControl(const PrivateKey& devicePrivateKey);

    const AccessControlList& list() const { return _accessControlListObject; }
    QByteArray uuid() const { return _accessControlListObject.uuid(); }
    Set<AccessControlListMember> members() const { return _accessControlListObject.members(); }
    Set<QByteArray> extensions() const { return _accessControlListObject.extensions(); }
    // Replaces the extensions; the validity flag keeps its value.
    void setExtensions(const Set<QByteArray>& extensions);

    bool isValid() const { return _valid; }
    bool updateIsValid();

    // The member invited by its own invitation key, or an empty member.
    AccessControlListMember creator() const;
    AccessControlListMember memberByInvitationPublicKey(const PublicKey& invitationKey) const;
    bool containsInvitationKey(const PublicKey& invitationKey) const;
    // The device's preferred record (see opportune), or an empty member.
    AccessControlListMember mostOpportune(const PublicKey& deviceKey) const;
    // mostOpportune; an empty member after a Bug line for an invalid key.
    AccessControlListMember getMember(const PublicKey& devicePublicKey) const;
    // The inviter key of the device's preferred record. Throws
    // RuntimeException when that record carries no 32-byte key, as for a
    // device without a record.
    PublicKey inviter(const PublicKey& deviceKey) const;
    // The invitation private key the device sealed to itself when it
    // accepted; nothing for an invalid key or a device without a record.
    // Throws what AccessControlListMember::decryptInvitationKey throws.
    std::optional<PrivateKey> myInvitationPrivateKey(const PrivateKey& devicePrivateKey) const;

    // In the list, accepted and not ended.
    bool isAnActiveMember(const AccessControlListMember& member) const;
    Set<AccessControlListMember> activeMembers() const;
    Set<PublicKey> activeMemberPublicKeys() const;
    // The role of the device's preferred record while that record is active,
    // else Uninvited.
    AccessControlListRole activeRoleForDevice(const PublicKey& deviceKey) const;

    // Each role adds to the one before: a Facilitator synchronizes, an
    // Observer reads, a Participant changes files, an Administrator renames
    // the project and manages members. The validity flag is not consulted.
    bool maySync(const PublicKey& deviceKey) const;
    bool mayReadProject(const PublicKey& deviceKey) const;
    bool mayChangeFiles(const PublicKey& deviceKey) const;
    bool mayChangeProjectName(const PublicKey& deviceKey) const;
    bool mayManageUsers(const PublicKey& deviceKey) const;
    // False on an invalid list and for a device that may sync; true for a
    // device without a record, one whose invitation was withdrawn, and one
    // that rejected or whose membership ended.
    bool mayBeInvited(const PublicKey& deviceKey) const;

    // Of two versions of the member with one invitation key, the one every
    // device keeps: the same answer in either argument order (except for
    // equal records, which give b).
    static AccessControlListMember fittest(const AccessControlListMember& a, const AccessControlListMember& b);
    // Of two records of one device, the one that stands for it: unended
    // before ended, then Accepted, Invited, Rejected; ties by fittest. A
    // Rejected a gives b.
    static AccessControlListMember opportune(const AccessControlListMember& a, const AccessControlListMember& b);

    // A table of the members (all of them by default), one line each, for
    // the log.
    QString prettyPrint() const;
    QString prettyPrint(const Set<AccessControlListMember>& members) const;

    // The list's Bix form, type identifier first.
    QByteArray serialize() const;
    // Throws RuntimeException "Failed to deserialize acl." (no list),
    // "Failed to deserialize acl members." (no member) or "Deserialized to an
    // invalid acl.".
    static std::unique_ptr<AccessControl> deserialize(const QByteArray& bytes);
    // Stores the list as an object of small chunks; its 64-byte root key,
    // empty when writing failed. Never throws.
    QByteArray streamToEcas(const Object::Writer& writer) const;

    // The members that prove the member's standing: its inviters up to the
    // creator and, for every kicked member among them, the kicking
    // Administrator's chain. Empty, after a Bug line, for a member not in
    // the list.
    Set<AccessControlListMember> stripped(const AccessControlListMember& member) const;
    // A list of this uuid with the stripped members of each given member, or
    // null when that is empty or not valid.
    std::unique_ptr<AccessControl> toStrippedAcl(const Set<AccessControlListMember>& members) const;
    // Of every record of the device; null for an invalid key.
    std::unique_ptr<AccessControl> toStrippedAcl(const PublicKey& deviceKey) const;
    std::unique_ptr<AccessControl> toStrippedAcl(const AccessControlListMember& member) const;

    bool operator==(const AccessControl& other) const
    {
        return _accessControlListObject == other._accessControlListObject;
    }
    bool operator!=(const AccessControl& other) const { return !(*this == other); }

private:
    static AccessControlList generateAcl(const PrivateKey& devicePrivateKey);
    // The members from the creator down to the member with the key; empty,
    // after a Bug line, when a link is missing.
    Set<AccessControlListMember> chain(const QByteArray& invitationKey) const;

    AccessControlList _accessControlListObject;
    bool _valid = false;
};

uint qHash(const AccessControl& accessControl, uint seed = 0);
