// The member and invitation routes of the command API over a real HTTP server
// and a real project database with the realm double: the listing with its
// role filter, one member, device and guest invitations with every refusal
// in its order, the administrator check, and the removal of a member, each
// change a new version merged into the project's heads.
#include "RouteFixture.h"

#include "Pylvan/Access/AccessControlListInvitation.h"

#include <QUrl>

namespace MemberRoutesTestLocal {

using namespace ApiTest;

namespace {

// Adds helpers that work through the HTTP routes and not on the project directly. Their checks are
// EXPECTs, so a failed one is recorded while the calling test goes on with whatever came back.
class MemberRoutesTest : public RouteTest {
protected:
    // A device invited through the API: its key.
    PrivateKey inviteDevice(const ProjectDescriptor& project, const char* role)
    {
        // The private key is returned, not only the public one, because the tests later answer the
        // invitation, sign a removal or decrypt as that device.
        const PrivateKey device = PrivateKey::random();
        // The body is joined without escaping, so role must hold no quote or backslash. The key is
        // base64 text, which has neither.
        const Reply reply = call("POST", membersOf(project),
                                 QByteArray(R"({"role": ")") + role + R"(", "key": ")" +
                                     device.publicKey().encodeBase64().toUtf8() + "\"}");
        EXPECT_EQ(reply.status, 201) << reply.body.toStdString();
        return device;
    }
    // The members the listing answers: invitation key to role.
    QMap<QString, QString> listed(const QByteArray& target)
    {
        // target is the whole path with its query, so a caller adds a filter by appending
        // "?role=...".
        const Reply reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        QMap<QString, QString> members;
        for (const QJsonValue& value : reply.array()) {
            const QJsonObject member = value.toObject();
            // QJsonObject::keys() is sorted, so comparing the lists fails on a missing name and on
            // an extra one alike.
            EXPECT_EQ(member.keys(), (QStringList{"invitation_public_key", "role"}));
            members.insert(member.value("invitation_public_key").toString(), member.value("role").toString());
        }
        // Two entries with the same key would collapse into one in the map. Comparing the sizes
        // makes a duplicate in the listing visible.
        EXPECT_EQ(members.size(), reply.array().size());
        return members;
    }
    // The listing names a member by its invitation key, while the tests hold device keys. The
    // access control list is what links the two, so it must already contain the device.
    static QString invitationKeyOf(const AccessControl& list, const PublicKey& device)
    {
        return list.getMember(device).invitationPublicKey().toPublicKey().encodeBase64();
    }
};

// Four invited devices are brought into four different states: pending, accepted, rejected and
// terminated. With this device's own record the unfiltered listing must hold five members, since
// neither a rejection nor a removal takes a record away.
TEST_F(MemberRoutesTest, MembersOfEveryStateAreListedWithTheirRoles)
{
    ProjectDescriptor& descriptor = makeProject(true);
    const QSharedPointer<Project> project = descriptor.project();
    ASSERT_TRUE(project);
    const PrivateKey pending = inviteDevice(descriptor, "Participant");
    const PrivateKey accepting = inviteDevice(descriptor, "Observer");
    const PrivateKey rejecting = inviteDevice(descriptor, "Facilitator");
    const PrivateKey removed = inviteDevice(descriptor, "Administrator");
    answer(*project, accepting, true);
    answer(*project, rejecting, false);
    // This device accepts before it is removed, so the DELETE below ends an accepted membership
    // and not a pending invitation.
    answer(*project, removed, true);
    const Reply removal = call("DELETE", membersOf(descriptor) + '/' + removed.publicKey().encodeBase64().toUtf8());
    ASSERT_EQ(removal.status, 200) << removal.body.toStdString();

    // The listing shows only key and role, so the states are checked on the access control list
    // first. Otherwise a member that was prepared wrongly would go unnoticed.
    const AccessControl list = project->accessControl();
    EXPECT_TRUE(list.getMember(pending.publicKey()).isInvited());
    EXPECT_TRUE(list.getMember(accepting.publicKey()).isInvitationAccepted());
    EXPECT_TRUE(list.getMember(rejecting.publicKey()).isInvitationRejected());
    EXPECT_TRUE(list.getMember(removed.publicKey()).isTerminated());
    // The removed device is still expected with the role it was invited with, Administrator, and
    // not as Uninvited.
    const QMap<QString, QString> expected{
        {invitationKeyOf(list, self()), "Administrator"},
        {invitationKeyOf(list, pending.publicKey()), "Participant"},
        {invitationKeyOf(list, accepting.publicKey()), "Observer"},
        {invitationKeyOf(list, rejecting.publicKey()), "Facilitator"},
        {invitationKeyOf(list, removed.publicKey()), "Administrator"},
    };
    // expected is a map, so equal invitation keys would silently merge. Five entries show that the
    // keys differ.
    ASSERT_EQ(expected.size(), 5);
    // No query, the word "all" and an empty value must each mean that nothing is filtered out.
    for (const QByteArray& query : {QByteArray(), QByteArray("?role=all"), QByteArray("?role=")}) {
        SCOPED_TRACE(query.toStdString());
        EXPECT_EQ(listed(membersOf(descriptor) + query), expected);
    }
    // erase() returns the iterator after the removed entry, so the loop advances exactly once on
    // either branch. Two entries remain: this device and the removed administrator.
    QMap<QString, QString> administrators = expected;
    for (auto it = administrators.begin(); it != administrators.end();)
        it = it.value() == "Administrator" ? std::next(it) : administrators.erase(it);
    EXPECT_EQ(listed(membersOf(descriptor) + "?role=Administrator"), administrators);
    // Uninvited is accepted as a role name here, so the answer is an empty list and not a 400.
    EXPECT_EQ(listed(membersOf(descriptor) + "?role=Uninvited"), (QMap<QString, QString>()));

    // Role names are compared with their case, and the title repeats the name as it was sent.
    const Reply lowerCase = call("GET", membersOf(descriptor) + "?role=administrator");
    EXPECT_EQ(lowerCase.status, 400);
    EXPECT_EQ(lowerCase.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(lowerCase.title(), "Invalid role administrator");
    // An unknown project wins over an invalid role.
    const QString unknown = toBase64Url(QByteArray(16, '\x05'));
    const Reply nowhere = call("GET", "/projects/" + unknown.toUtf8() + "/members?role=administrator");
    EXPECT_EQ(nowhere.status, 404);
    EXPECT_EQ(nowhere.title(), "No project found with ID " + unknown);
}

TEST_F(MemberRoutesTest, OneMemberByItsInvitationKey)
{
    ProjectDescriptor& descriptor = makeProject(false);
    const QSharedPointer<Project> project = descriptor.project();
    ASSERT_TRUE(project);
    const AccessControlListMember own = project->accessControl().getMember(self());
    const QString ownInvitationKey = own.invitationPublicKey().toPublicKey().encodeBase64();
    QJsonArray ownHead;
    for (const QByteArray& id : heads(*project))
        ownHead.append(toBase64Url(id));
    // heads() gives a set, whose order is not fixed. With exactly one head the array can be
    // compared as it stands.
    ASSERT_EQ(ownHead.size(), 1);

    const QString stranger = PrivateKey::random().publicKey().encodeBase64();
    struct Case {
        const char* name;
        QString key;
        QJsonObject answer;
    };
    // The record is looked up by invitation key only, but the versions are also found by device
    // key. That is why the last case answers Uninvited with an empty peer_key and still lists this
    // device's head.
    const QList<Case> cases{
        {"own record: this device's head",
         ownInvitationKey,
         {{"role", "Administrator"},
          {"peer_key", self().encodeBase64()},
          {"invitation_public_key", ownInvitationKey},
          {"versions", ownHead}}},
        {"a key that names nothing",
         stranger,
         {{"role", "Uninvited"}, {"peer_key", ""}, {"invitation_public_key", stranger}, {"versions", QJsonArray()}}},
        {"a device key names no record, but a head",
         self().encodeBase64(),
         {{"role", "Uninvited"},
          {"peer_key", ""},
          {"invitation_public_key", self().encodeBase64()},
          {"versions", ownHead}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = call("GET", membersOf(descriptor) + '/' + c.key.toUtf8());
        // A well-formed key that matches no member is not an error: the answer is 200 with the
        // role Uninvited, where an unknown project gives 404.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.object(), c.answer);
    }

    // The key is checked first: an invalid key wins over an unknown project.
    const QString unknown = toBase64Url(QByteArray(16, '\x06'));
    // A public key has 32 bytes, so the two generated keys are one byte too short and one too
    // long. The last key contains characters outside the base64url alphabet.
    for (const QString& key : {QStringLiteral("short"), toBase64Url(QByteArray(31, 'k')),
                               toBase64Url(QByteArray(33, 'k')), QStringLiteral("not*base64url*at*all*")}) {
        for (const QString& id : {QString::fromUtf8(idOf(descriptor)), unknown}) {
            SCOPED_TRACE((id + '/' + key).toStdString());
            // toPercentEncoding turns each asterisk into %2A, yet the title is expected with plain
            // asterisks. The route therefore has to decode the path segment before it reports the
            // key.
            const Reply reply =
                call("GET", "/projects/" + id.toUtf8() + "/members/" + QUrl::toPercentEncoding(key));
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.title(), "Invalid public key " + key);
        }
    }
    // With a valid key the unknown project is what remains to be refused.
    const Reply nowhere = call("GET", "/projects/" + unknown.toUtf8() + "/members/" + stranger.toUtf8());
    EXPECT_EQ(nowhere.status, 404);
    EXPECT_EQ(nowhere.title(), "No project found with ID " + unknown);
}

// Every refusal before anything changes, in the order the checks run; none
// adds a version.
TEST_F(MemberRoutesTest, InvitationsAreRefusedInOrder)
{
    // One project is outside any realm and one is inside, because a request to the first is turned
    // down before its body is judged.
    ProjectDescriptor& outside = makeProject(false, "outside");
    ProjectDescriptor& inside = makeProject(true, "inside");
    const QByteArray device = PrivateKey::random().publicKey().encodeBase64().toUtf8();
    const QString unknown = toBase64Url(QByteArray(16, '\x09'));
    // The heads are taken now and compared after the loop, so a version added by any refused
    // request would show.
    const QSet<QByteArray> outsideHeads = heads(*outside.project());
    const QSet<QByteArray> insideHeads = heads(*inside.project());
    errors.clear();

    struct Case {
        QByteArray target;
        QByteArray body;
        int status;
        QString title;
    };
    // A complete, valid body, so the refusals that use it can come only from the project.
    const QByteArray deviceBody = R"({"role": "Observer", "key": ")" + device + "\"}";
    // The cases pin the order: project, realm, role, then key or email. An empty body lacks role,
    // key and email at once, and the answer names the role, so that check comes first. A key that
    // is the number 7 counts as given: it fails as a key and does not fall back to the email
    // beside it.
    const QList<Case> cases{
        {"/projects/" + unknown.toUtf8() + "/members", deviceBody, 404, "No project descriptor with ID " + unknown},
        {membersOf(outside), deviceBody, 400, "Project is not in a Realm."},
        {membersOf(outside), R"({"role": "Reader"})", 400, "Project is not in a Realm."},
        {membersOf(outside), "", 400, "Project is not in a Realm."},
        {membersOf(outside), "not json", 400, "Project is not in a Realm."},
        {membersOf(inside), R"({"role": "Observer"})", 400, "Both key and email id are empty"},
        {membersOf(inside), R"({"role": "Reader", "key": ")" + device + "\"}", 400, "Invalid role Reader"},
        {membersOf(inside), R"({"role": "observer", "email": "a@b.c"})", 400, "Invalid role observer"},
        {membersOf(inside), "not json", 400, "Invalid role "},
        {membersOf(inside), "", 400, "Invalid role "},
        {membersOf(inside), R"({"role": 4, "key": ")" + device + "\"}", 400, "Invalid role "},
        {membersOf(inside), R"({"role": "Observer", "key": "c2hvcnQ"})", 500, "Invalid size byte array for public key"},
        {membersOf(inside), R"({"role": "Observer", "key": 7, "email": "a@b.c"})", 500,
         "Invalid size byte array for public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.target + ' ' + c.body).toStdString());
        const Reply reply = call("POST", c.target, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/problem+json");
        EXPECT_EQ(reply.title(), c.title);
    }
    EXPECT_EQ(heads(*outside.project()), outsideHeads);
    EXPECT_EQ(heads(*inside.project()), insideHeads);
    // No refused request may have reached the realm, and none of them, not even the 500s for a
    // malformed key, writes to the event log.
    EXPECT_TRUE(realms.guests.isEmpty());
    EXPECT_TRUE(errors.isEmpty());

    // A project known only by its directory now has no loaded project.
    ASSERT_EQ(call("PUT", "/projects/" + idOf(inside) + "/state", R"({"state": "leave"})").status, 204);
    // The events are pumped until the descriptor is Idle, because the 204 alone does not show that
    // the project has been unloaded.
    ASSERT_TRUE(pumpUntil([&inside] { return inside.state() == ProjectDescriptor::Idle; }));
    const Reply idle = call("POST", membersOf(inside), deviceBody);
    // The title differs from the one for an unknown ID above: here the descriptor is found, but it
    // has no project.
    EXPECT_EQ(idle.status, 404);
    EXPECT_EQ(idle.title(), "No project with ID " + QString::fromUtf8(idOf(inside)));
}

// What the list refuses is a 500 with the step in the event log; the heads
// stay.
TEST_F(MemberRoutesTest, RefusedDeviceInvitationsAreLogged)
{
    ProjectDescriptor& descriptor = makeProject(true);
    const QSet<QByteArray> before = heads(*descriptor.project());
    struct Case {
        const char* name;
        QByteArray body;
        QString cause;
    };
    // Both bodies pass the checks of the route, with a known role name and a well-formed key. The
    // refusal comes from the access control list, so the status is 500 and not 400.
    const QList<Case> cases{
        {"role Uninvited", R"({"role": "Uninvited", "key": ")" + PrivateKey::random().publicKey().encodeBase64().toUtf8() + "\"}",
         "Invalid role specified for device invitation."},
        {"an active member", R"({"role": "Participant", "key": ")" + self().encodeBase64().toUtf8() + "\"}",
         "Device is already present and active in AccessControlList."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the single event expected below belongs to this request.
        errors.clear();
        const Reply reply = call("POST", membersOf(descriptor), c.body);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.title(), "Could not invite device");
        // An ASSERT, because the next lines read errors[0].
        ASSERT_EQ(errors.size(), 1);
        // The frames run from the outer step to its cause. The client is told only the first,
        // while the log holds both.
        EXPECT_EQ(frames(errors[0]).join(" | ").toStdString(), "Could not invite device | " + c.cause.toStdString());
        ASSERT_TRUE(errors[0].category().has_value());
        EXPECT_EQ(errors[0].category()->toString(), "Default Category");
    }
    EXPECT_EQ(heads(*descriptor.project()), before);
    // The one member left is this device itself, so neither attempt left a record behind.
    EXPECT_EQ(descriptor.project()->accessControl().members().size(), 1);
}

TEST_F(MemberRoutesTest, DeviceInvitationIsANewMergedVersion)
{
    ProjectDescriptor& descriptor = makeProject(true, "Roadmap");
    // The name has to be set before the invitation is made, since the invitation carries it as the
    // inviter's name.
    descriptor.realm()->get().setCurrentUserName("Ann Admin");
    const QSharedPointer<Project> project = descriptor.project();
    const QSet<QByteArray> before = heads(*project);
    const PrivateKey device = PrivateKey::random();

    const Reply reply = call("POST", membersOf(descriptor),
                             R"({"role": "Participant", "key": ")" + device.publicKey().encodeBase64().toUtf8() +
                                 "\"}");
    ASSERT_EQ(reply.status, 201) << reply.body.toStdString();
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_TRUE(reply.header("Content-Type").isNull());

    // One new head, signed here, whose list holds the pending member.
    const QSet<QByteArray> after = heads(*project);
    // A single head shows that the change was merged and did not stay a branch, and the comparison
    // with the earlier heads shows that it is a new version.
    ASSERT_EQ(after.size(), 1);
    EXPECT_NE(after, before);
    const ProjectVersionPtr head = project->headVersion();
    ASSERT_TRUE(head);
    const AccessControlListMember member = head->accessControl().getMember(device.publicKey());
    EXPECT_TRUE(member.isInvited());
    EXPECT_EQ(member.role(), AccessControlListRole::Participant);
    // The invitation names this device, the realm's user as inviter and the
    // project.
    const AccessControlListInvitation invitation = member.decryptInvitation(device);
    // The contents were decrypted with the invited device's private key, so these checks also show
    // that the invitation was encrypted for that device.
    EXPECT_EQ(invitation.creatorDeviceKey().toPublicKey(), self());
    EXPECT_EQ(invitation.creatorName(), "Ann Admin");
    EXPECT_EQ(invitation.aclName(), "Roadmap");
    EXPECT_TRUE(realms.guests.isEmpty());
    EXPECT_TRUE(errors.isEmpty());

    // Listed at once, and asked for again it is refused.
    EXPECT_EQ(call("GET", membersOf(descriptor)).array().size(), 2);
    EXPECT_EQ(call("POST", membersOf(descriptor),
                   R"({"role": "Participant", "key": ")" + device.publicKey().encodeBase64().toUtf8() + "\"}")
                  .status,
              500);
}

// A guest invitation merges the member at once and answers when the realm
// has taken the invitation.
TEST_F(MemberRoutesTest, GuestInvitationsGoThroughTheRealm)
{
    ProjectDescriptor& descriptor = makeProject(true, "Budget");
    Realm::Realm& realm = descriptor.realm()->get();
    const QSharedPointer<Project> project = descriptor.project();
    const QSet<QByteArray> before = heads(*project);

    // Sending and reading are separate steps here, because the reply is held back until the test
    // completes the realm's answer further down.
    HttpTest::Client client(port());
    client.send(requestBytes("POST", membersOf(descriptor), R"({"role": "Observer", "email": "guest@example.org"})",
                             {}));
    // The arrival at the realm double is awaited first. Only then is there an entry to inspect and
    // an answer to complete.
    ASSERT_TRUE(HttpTest::waitUntil([this] { return realms.guests.size() == 1; }));
    const RealmDouble::GuestInvitation guest = realms.guests[0];
    EXPECT_EQ(guest.realm, &realm);
    // The request gave no name, so the default "Guest User" is used, while a missing company or
    // description becomes an empty text.
    EXPECT_EQ(guest.name, "Guest User");
    EXPECT_EQ(guest.email, "guest@example.org");
    EXPECT_EQ(guest.company, "");
    EXPECT_EQ(guest.description, "");
    // Merged before the realm answers; the request waits for the realm.
    EXPECT_NE(heads(*project), before);
    // The member in the project's list must be the very one contained in the invitation handed to
    // the realm, not merely one with the same role.
    const AccessControl list = project->accessControl();
    EXPECT_TRUE(list.members().contains(guest.invitation.accessControlListMember()));
    EXPECT_EQ(guest.invitation.accessControlListMember().role(), AccessControlListRole::Observer);
    // A reply sent too early gets time to arrive. Without this pause the empty buffer checked next
    // would prove nothing.
    HttpTest::settle();
    EXPECT_TRUE(client.received().isEmpty());
    // Completing the answer is what releases the waiting request, which then gets its 201.
    guest.answer.setResult();
    const HttpTest::Answer answered = client.next();
    EXPECT_EQ(answered.status, 201);
    EXPECT_TRUE(answered.body.isEmpty());

    // The optional texts, a name that is no text, and a realm that fails.
    struct Case {
        QByteArray body;
        QString name, company, description;
    };
    // With the double answering by itself, call() can be used again: the reply no longer depends
    // on a later step of the test.
    realms.answerGuestsAtOnce = true;
    // In the second case the name is a number and the company is null. Neither is a text, so they
    // are treated as if they were not given.
    for (const Case& c : QList<Case>{
             {R"({"role": "Participant", "email": "x@example.org", "name": "Xavier", "company": "Acme",
                  "description": "Auditor"})",
              "Xavier", "Acme", "Auditor"},
             {R"({"role": "Facilitator", "email": "y@example.org", "name": 5, "company": null})", "Guest User", "", ""},
         }) {
        SCOPED_TRACE(c.body.toStdString());
        realms.guests.clear();
        EXPECT_EQ(call("POST", membersOf(descriptor), c.body).status, 201);
        ASSERT_EQ(realms.guests.size(), 1);
        EXPECT_EQ(realms.guests[0].name, c.name);
        EXPECT_EQ(realms.guests[0].company, c.company);
        EXPECT_EQ(realms.guests[0].description, c.description);
    }
    // This device plus the three guests invited so far.
    EXPECT_EQ(project->accessControl().members().size(), 4);

    // The answers are given by hand again, so that the next one can be made to fail.
    realms.answerGuestsAtOnce = false;
    realms.guests.clear();
    HttpTest::Client failing(port());
    failing.send(requestBytes("POST", membersOf(descriptor), R"({"role": "Observer", "email": "z@example.org"})", {}));
    ASSERT_TRUE(HttpTest::waitUntil([this] { return realms.guests.size() == 1; }));
    // The request has already been merged and is waiting at this point. The message of the
    // exception becomes the title of the 500.
    realms.guests[0].answer.setException(RuntimeException("Realm refused the guest", {}, HERE));
    const HttpTest::Answer refused = failing.next();
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(QJsonDocument::fromJson(refused.body).object().value("title").toString(), "Realm refused the guest");
    // The member stays.
    EXPECT_EQ(project->accessControl().members().size(), 5);
    // A failure of the realm's later answer is told to the client only. The event log stays empty,
    // unlike when the realm refuses the invitation outright, as in the next test.
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(MemberRoutesTest, AGuestInvitationTheRealmCannotTakeIsLogged)
{
    ProjectDescriptor& descriptor = makeProject(true);
    // The double now refuses the call itself instead of failing the answer later. The client sees
    // a general title, and the reason "Not connected" appears only in the event log.
    realms.refuseGuests = "Not connected";
    const Reply reply = call("POST", membersOf(descriptor), R"({"role": "Observer", "email": "g@example.org"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.title(), "Project Merge Failed");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(frames(errors[0]).join(" | ").toStdString(), "Could not merge invitations into project | Not connected");
}

// Another administrator ends this device's membership: it may no longer
// invite or remove anyone, and its project is no longer active.
TEST_F(MemberRoutesTest, OnlyAnActiveAdministratorChangesMembers)
{
    ProjectDescriptor& descriptor = makeProject(true);
    const QSharedPointer<Project> project = descriptor.project();
    // The second administrator is invited, accepts, and then signs the removal of this device with
    // its own key.
    const PrivateKey other = inviteDevice(descriptor, "Administrator");
    answer(*project, other, true);
    AccessControl list = project->accessControl();
    // list is a copy, so the kick changes nothing in the project until publish() hands the list
    // over.
    ASSERT_TRUE(list.kick(self(), other));
    publish(*project, list);
    ASSERT_TRUE(pumpUntil([&descriptor] { return descriptor.state() == ProjectDescriptor::Kicked; }));
    // The project is still loaded in the state Kicked. The refusals below therefore come from the
    // missing rights and not from a missing project.
    ASSERT_TRUE(descriptor.project());
    const int members = descriptor.project()->accessControl().members().size();
    const QSet<QByteArray> before = heads(*descriptor.project());
    errors.clear();

    // One body invites a device and the other a guest, so the administrator check is seen on both
    // ways of inviting.
    for (const QByteArray& body :
         {R"({"role": "Observer", "key": ")" + PrivateKey::random().publicKey().encodeBase64().toUtf8() + "\"}",
          QByteArray(R"({"role": "Observer", "email": "g@example.org"})")}) {
        SCOPED_TRACE(body.toStdString());
        const Reply reply = call("POST", membersOf(descriptor), body);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.title(), "Admin privileges are required");
    }
    const Reply removal = call("DELETE", membersOf(descriptor) + '/' + other.publicKey().encodeBase64().toUtf8());
    // Removal is refused by a different check than invitation: the inactive project gives a 400,
    // not the 403 for missing rights.
    EXPECT_EQ(removal.status, 400);
    EXPECT_EQ(removal.title(), "Project is inactive");
    EXPECT_EQ(descriptor.project()->accessControl().members().size(), members);
    EXPECT_EQ(heads(*descriptor.project()), before);
    EXPECT_TRUE(realms.guests.isEmpty());
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(MemberRoutesTest, RemovingAMember)
{
    ProjectDescriptor& descriptor = makeProject(true);
    // Not const, unlike in the other tests, because the pointer has to be released before the
    // project is left at the end.
    QSharedPointer<Project> project = descriptor.project();
    const PrivateKey member = inviteDevice(descriptor, "Participant");
    answer(*project, member, true);
    // Taken after the member has accepted, since the invitation and the acceptance change the
    // heads themselves.
    const QSet<QByteArray> before = heads(*project);
    const QByteArray memberPath = membersOf(descriptor) + '/' + member.publicKey().encodeBase64().toUtf8();
    errors.clear();

    const QString unknown = toBase64Url(QByteArray(16, '\x0a'));
    struct Case {
        QByteArray target;
        int status;
        QString title;
    };
    // The order differs from reading one member, where the key is checked before the project. The
    // last key is well formed but belongs to nobody, which is a 500 here.
    const QList<Case> cases{
        // An unknown project wins over an invalid key.
        {"/projects/" + unknown.toUtf8() + "/members/short", 404, "No project found with ID " + unknown},
        {membersOf(descriptor) + "/short", 400, "Invalid public key short"},
        {membersOf(descriptor) + '/' + PrivateKey::random().publicKey().encodeBase64().toUtf8(), 500,
         "Failed to remove project member"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        const Reply reply = call("DELETE", c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.title(), c.title);
    }
    EXPECT_EQ(heads(*project), before);
    // The failed removal is not logged although it is a 500, in contrast to a refused device
    // invitation.
    EXPECT_TRUE(errors.isEmpty());

    const Reply removed = call("DELETE", memberPath);
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    EXPECT_TRUE(removed.body.isEmpty());
    EXPECT_EQ(removed.header("Content-Type"), "application/json");
    // Again one merged head that differs from the earlier one: the removal is a version of its
    // own.
    ASSERT_EQ(heads(*project).size(), 1);
    EXPECT_NE(heads(*project), before);
    const AccessControl list = project->headVersion()->accessControl();
    // The record stays in the list and is marked as terminated by a kick. The member loses the
    // right to sync, while this device keeps its administrator rights and the project stays
    // active.
    EXPECT_TRUE(list.getMember(member.publicKey()).isTerminated());
    EXPECT_TRUE(list.getMember(member.publicKey()).isKicked());
    EXPECT_FALSE(list.maySync(member.publicKey()));
    EXPECT_TRUE(list.mayManageUsers(self()));
    EXPECT_EQ(descriptor.state(), ProjectDescriptor::Active);

    // Nothing left to end.
    const Reply again = call("DELETE", memberPath);
    // The record still exists, but its membership has already ended, so a second removal fails
    // like that of a stranger.
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.title(), "Failed to remove project member");

    // Known only by its directory: no loaded project (its stores go once
    // nobody holds it).
    project.reset();
    ASSERT_EQ(call("PUT", "/projects/" + idOf(descriptor) + "/state", R"({"state": "leave"})").status, 204);
    ASSERT_TRUE(pumpUntil([&descriptor] { return descriptor.state() == ProjectDescriptor::Idle; }));
    const Reply idle = call("DELETE", memberPath);
    // The title carries no ID here, which sets this case apart from a project that is not known at
    // all.
    EXPECT_EQ(idle.status, 404);
    EXPECT_EQ(idle.title(), "Project not found");
    EXPECT_TRUE(errors.isEmpty());
}

} // namespace

} // namespace MemberRoutesTestLocal
