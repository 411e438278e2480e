// Access control: the signed member records of a project
// (AccessControlList, AccessControlListMember and their roles), the
// invitations and their carriers (DeviceInvitation, PendingInvitation,
// UnencryptedInvitation, ReferenceInvitation, WeakInvitation), join kits,
// invitation replies, and the AccessControlCache of stored lists. Code that
// asks who may do what works on an AccessControl value:
//   AccessControl acl(list);
//   if (acl.mayChangeFiles(peer)) ...
//
#pragma once

#include "Pylvan/Access/AccessControlList.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Util/Enum.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace Object {
class Writer;
}

// A project's access-control list as the rest of the daemon uses it: the
// record with its validity computed once. It answers roles and permissions,
// finds members, invites, kicks and leaves, merges and compares replicas,
// and stores and strips the list. A plain value: copies are cheap (the
// record is shared copy-on-write), equality and hashing look at the record
// only. Every operation that changes the list builds the new list aside and
// takes it only when it is valid, so a refusal leaves the object as it was.
class AccessControl {
public:
    // What another replica did to a member, as diff reports it.
    enum class AccessControlAction : unsigned {
        Unknown = 0,
        Start = 1,
        Invite = 2,
        Accept = 3,
        Reject = 4,
        Leave = 5,
        Kick = 6,
        Reinvite = 7,
    };
    struct Event {
        // The member's invitation key and device key (null when it has none).
        PublicKey invitationKey;
        PublicKey deviceKey;
        // The addressee of an e-mail invitation, else empty.
        QString addressee;
        // The device that acted; null when unknown.
        PublicKey actor;
        AccessControlAction action = AccessControlAction::Unknown;
    };

    // How long an invitation may be answered.
    static constexpr int invitationValidityDays = 14;
    // The longest inviter name an invitation carries.
    static constexpr int maximumCreatorNameLength = 200;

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

    // Adds an invitation signed with the inviter's own invitation key and
    // returns it with its new invitation private key. Only an active
    // Administrator invites. A device target must have no pending or active
    // record; an addressee longer than 200 characters is cut (logged at
    // Bug). Throws RuntimeException on every refusal, and then the list is
    // unchanged: "Role 'Uninvited' is not supported." (checked first), "My
    // device may not invite/manage users.", "Trying to invite an invalid
    // public key to acl.", "Device is already present and active in
    // AccessControlList.", "Reference invitations are not supported yet.",
    // "Unknown invitation target.", "Incorrect inviter signature.",
    // "Invited deviced is not in 'Invited' state.", "Invited deviced is not
    // valid." and "Updated acl is invalid.".
    UnencryptedInvitation invite(const QString& creatorName, const QString& aclName, AccessControlListRole role,
                                 const InvitationTarget& target, const PrivateKey& devicePrivateKey);
    // invite with the addressee as a weak target.
    UnencryptedInvitation emailInvitation(const QString& creatorName, const QString& aclName,
                                          AccessControlListRole role, const QString& addressee,
                                          const PrivateKey& devicePrivateKey);
    // invite of the device; the invitation key is dropped (the device opens
    // the invitation with its own key). Also throws "DeviceInvitation:
    // Invitee public device key is invalid.", "DeviceInvitation: Inviter
    // device key is invalid." and "Invalid role specified for device
    // invitation.".
    AccessControlListMember deviceInvitation(const QString& creatorName, const QString& aclName,
                                             AccessControlListRole role, const PublicKey& inviteeDeviceKey,
                                             const PrivateKey& devicePrivateKey);

    // Ends the member record with the calling device's invitation key: a
    // leave when it is the device's own record, a kick (Administrators only)
    // otherwise; a pending invitation is withdrawn this way. False after a
    // log line when the record already ended, the caller is not an active
    // member or may not manage users, its invitation key cannot be
    // recovered, or the record is not in the list. Throws RuntimeException
    // "Invalid size byte array for public key" for a record without a
    // 32-byte invitation key, such as the empty one.
    bool kick(const AccessControlListMember& member, const PrivateKey& devicePrivateKey);
    // kick of the device's preferred record.
    bool kick(const PublicKey& deviceKey, const PrivateKey& devicePrivateKey);
    // kick of the own preferred record: the record leaves.
    bool leave(const PrivateKey& devicePrivateKey);

    // Merges another replica of the list: per invitation key the fittest
    // record, a new record only when its inviter is an accepted
    // Administrator here (and had not ended here before this merge), the
    // union of the extensions. Every device that merges the same lists gets
    // the same list. False, with the list unchanged, for an invalid or
    // unrelated replica ("AccessControlList uuids don't match.") or one
    // whose members cannot all be traced to an accepted inviter ("Could not
    // merge all members. Other member tree seems disconnected.").
    bool merge(const AccessControl& other);
    // Merges one member record: a newer version of a record, or a new record
    // invited by an accepted Administrator. A lone record tells nothing of
    // when it was made, so an inviter that has ended since is not refused.
    bool merge(const AccessControlListMember& member);
    // A merged copy, or null when merge refuses.
    std::shared_ptr<AccessControl> merged(const AccessControl& other) const;
    // What the other replica adds to this one, member by member in member
    // order: who invited, answered, left or kicked. An ended e-mail
    // invitation followed by a new one for the same addressee gives one
    // Reinvite for the next new member. A record the other replica holds in
    // an older version gives Unknown. Empty for an equal or unmergeable
    // replica.
    List<Event> diff(const AccessControl& other) const;
    // The actions' names, one a line.
    static QString prettyPrintDiff(const List<Event>& events);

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
    // Orders invitation keys by their bytes, shorter keys first.
    struct KeyOrder {
        bool operator()(const QByteArray& a, const QByteArray& b) const;
    };
    using MembersByKey = std::map<QByteArray, AccessControlListMember, KeyOrder>;

    static AccessControlList generateAcl(const PrivateKey& devicePrivateKey);
    // Merges the versions of one member (all of one invitation key) into the
    // working list; a record new to it needs an accepted Administrator as
    // inviter whose key is not among those ended before.
    bool mergeMember(const Set<AccessControlListMember>& membersWithTheSameInvKey, AccessControlList& work,
                     const Set<QByteArray>& endedBefore) const;
    // Takes the list, which the caller has checked.
    void commit(const AccessControlList& list);
    // The members from the creator down to the member with the key; empty,
    // after a Bug line, when a link is missing.
    Set<AccessControlListMember> chain(const QByteArray& invitationKey) const;

    AccessControlList _accessControlListObject;
    bool _valid = false;
};

uint qHash(const AccessControl& accessControl, uint seed = 0);

WEMBA_ENUM_NAMES(AccessControl::AccessControlAction, "Unknown", "Start", "Invite", "Accept", "Reject", "Leave", "Kick",
                 "Reinvite")
