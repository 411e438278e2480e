// The identity-exchange, trusted-service and e-mail invitation records: their
// registrations, identifiers, field names and Bix forms, and the e-mail
// invitation's validity check.
#include "Pylvan/Identity/EmailInvitationRequest.h"
#include "Pylvan/Identity/EmailInvitationResponse.h"
#include "Pylvan/Identity/GetAvatarRequest.h"
#include "Pylvan/Identity/GetAvatarResponse.h"
#include "Pylvan/Identity/GetIdentityRequest.h"
#include "Pylvan/Identity/GetIdentityResponse.h"
#include "Pylvan/Identity/IdentityUpdatedEvent.h"
#include "Pylvan/Identity/ServiceVerificationRequest.h"
#include "Pylvan/Identity/ServiceVerificationResponse.h"
#include "Pylvan/Statistics/StatRequest.h"
#include "Pylvan/Statistics/StatResponse.h"
#include "Pylvan/Statistics/StatisticsService.h"
#include "Pylvan/Identity/VerifyEmailAddressRequest.h"
#include "Pylvan/Identity/VerifyEmailAddressResponse.h"
#include "Pylvan/RecordBytes.h"
#include "Support/LogCapture.h"

#include "Wemba/Model/ModelInfoRegistry.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/ServiceInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace ServiceMessagesTestLocal {

namespace {

// The key pair is made on the first call and kept for the whole run, so the signatures and the
// public key used in these tests belong together. It is random, so it differs from run to run:
// expected values must come from calls to this function and cannot be written into a test as
// literals.
const PrivateKey& signer()
{
    static const PrivateKey key = PrivateKey::random();
    return key;
}

// Signs the fixed bytes "signed", not the record it ends up in. That is enough here, because the
// tests compare and convert the field and do not check the signature against the record's
// contents.
Signature someSignature()
{
    return Signature::sign(QByteArray("signed"), signer());
}

Identity someIdentity()
{
    Identity identity;
    identity.type(IdentityType::User).name(QStringLiteral("Ada")).avatarKey("avatar");
    // The argument is computed before the setter runs, so what gets signed is the identity with
    // its type, name and avatar key set and its signature still unset. A field set after this line
    // would not be covered by the signature.
    identity.signature(Signature::sign(identity, signer()));
    return identity;
}

// One row of the table, with the record's class erased so that a single loop can go through
// different classes. What can be asked of a ModelObject is held as such; what needs the concrete
// class is kept in the roundTrips closure. The rows are filled by position in registration(), so
// the order of these members matters.
struct Registration {
    const char* name;
    const char* identifier;
    // In the order the class declares them: the test compares whole lists, so two swapped names
    // fail as a missing one does.
    QStringList fields;
    // The id Qt's meta-type system gave the class. It is assigned at run time, so the test looks
    // it up in the registry and does not compare it with a number.
    int type;
    QByteArray typeIdentifier;
    ObjectInfo info;
    ModelObject empty;
    ModelObject filled;
    // Writes the record and reads it back as its own class.
    std::function<bool(bool withTypeIdentifier)> roundTrips;
};

// Builds a row from the class T and one filled sample. The name, identifier and field names are
// the expectations written out by hand; the type, type identifier and object info are what the
// class itself reports, and the test sets the one against the other.
template <typename T>
Registration registration(const char* name, const char* identifier, const QStringList& fields, const T& filled)
{
    // The sample is captured by value because the closure is stored in the row and runs long after
    // the temporary passed to registration() is gone.
    auto roundTrips = [filled](bool withTypeIdentifier) {
        const QByteArray bytes = ModelToBix::convert(filled, withTypeIdentifier);
        const T back = readRecord<T>(bytes, withTypeIdentifier);
        // Three things must hold: the record read back equals the sample, writing it again gives
        // the same bytes, and a default-constructed T survives the same trip. The last one covers
        // records in which no field was set.
        return back == filled && ModelToBix::convert(back, withTypeIdentifier) == bytes &&
               readRecord<T>(ModelToBix::convert(T(), withTypeIdentifier), withTypeIdentifier) == T();
    };
    return {name, identifier, fields, T::Type, T::TypeIdentifier, T::objectInfo(), T(), filled, roundTrips};
}

// The samples set their fields to values other than the defaults, since the test expects each
// filled record not to be empty. Several go past the simplest case: the avatar data is 300 bytes,
// a length that does not fit in one byte, and the success values -7 and 3 would not survive being
// read as a flag.
std::vector<Registration> registrations()
{
    // Two elements, so that writing and reading back a set of more than one entry is covered,
    // including that the bytes come out the same the second time.
    const Set<QByteArray> extensions{"one", "two"};
    // A fixed moment in UTC, so the expiry does not depend on the time of the run or on the time
    // zone of the machine.
    const AccessControlListMember invited = AccessControlListMember().validUntil(
        QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));
    return {
        registration("GetIdentityRequest", "98d585e3d695abacbd32fdca8d19c993", {"uuidHash", "identityUuid"},
                     GetIdentityRequest("hash", "uuid")),
        registration("GetIdentityResponse", "8b3005c44df473f6d32289d473b9e10b",
                     {"uuidHash", "identity", "accessControlList"},
                     GetIdentityResponse("hash", someIdentity(), "acl")),
        registration("IdentityUpdatedEvent", "6459eafd83d4662e0826a16f356cbc8a",
                     {"uuidHash", "identity", "accessControlList"},
                     IdentityUpdatedEvent("hash", someIdentity(), "acl")),
        registration("GetAvatarRequest", "ee823ae565f7019b605104d6ace3b8b0", {"uuidHash", "avatarKey"},
                     GetAvatarRequest("hash", "avatar")),
        registration("GetAvatarResponse", "01ed13a84af22ffee2e3c39eaa5b4392", {"uuidHash", "avatarData"},
                     GetAvatarResponse("hash", QByteArray(300, '\xab'))),
        registration("StatRequest", "c5c7fa0f7a04cc79d8b16b23642bfa4a", {"tesmarSignature", "statSpecifics"},
                     StatRequest(someSignature(), QStringLiteral("general.*"))),
        registration("StatResponse", "04b98153b879181458c6210af82673b0", {"stats"},
                     StatResponse(QStringLiteral("a 1\nb 2\n"))),
        registration("ServiceVerificationRequest", "e8bc97a5204a05628f6a343034019ac6",
                     {"nonce", "extensions", "signature"},
                     ServiceVerificationRequest("nonce", extensions, someSignature())),
        registration("ServiceVerificationResponse", "85390401ff15e96af5884db0266aa1ee",
                     {"nonce", "client", "server", "extensions", "signature"},
                     ServiceVerificationResponse("nonce", "client", "server", extensions, someSignature())),
        registration("VerifyEmailAddressRequest", "95dbc9e88dc18ccc40c7ccf614b54055",
                     {"emailAddress", "userPublicKey", "userName", "extensions"},
                     VerifyEmailAddressRequest(QStringLiteral("ada@example.org"), signer().publicKey().encode(),
                                               QStringLiteral("Ada"), extensions)),
        registration("VerifyEmailAddressResponse", "a50826e3b591ebdac398a6d1059f2174",
                     {"message", "success", "extensions"},
                     VerifyEmailAddressResponse(QStringLiteral("ok"), -7, extensions)),
        registration("EmailInvitationRequest", "4bb269c337635da161edfb1d41bdce95",
                     {"inviterName", "inviterEmailAddress", "inviterVerifiedEmailAddress", "inviterHeadline",
                      "inviteeName", "inviteeEmailAddress", "peerHints", "invitationType", "unencryptedInvitation",
                      "extensions"},
                     EmailInvitationRequest(QStringLiteral("Ada"), QStringLiteral("ada@example.org"),
                                            VerifiedEmailAddress(QStringLiteral("ada@example.org"), "device",
                                                                 someSignature(), {}),
                                            QStringLiteral("Engineer"), QStringLiteral("Bob"),
                                            QStringLiteral("bob@example.org"), "hints", QStringLiteral("project"),
                                            UnencryptedInvitation(invited, QByteArray(64, 'k')), extensions)),
        registration("EmailInvitationResponse", "3690b43141b5c71372a81ab09af685bb",
                     {"success", "message", "signature", "extensions"},
                     EmailInvitationResponse(3, QStringLiteral("sent"), someSignature(), extensions)),
    };
}

} // namespace

TEST(ServiceMessages, RecordsAreRegisteredAndRoundTripWithAndWithoutTypeIdentifier)
{
    std::set<int> types;
    std::set<QByteArray> identifiers;
    const std::vector<Registration> all = registrations();
    // Pins the size of the table, so a row lost by accident fails here instead of quietly
    // narrowing the test. Adding a record to registrations() means raising this number too.
    ASSERT_EQ(all.size(), 13u);
    for (const Registration& r : all) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(ModelInfoRegistry::_types().contains(r.type));
        // Wrapping both sides in QByteArray compares the characters and not the pointers. For an
        // id Qt does not know, typeName() gives null, which becomes an empty byte array and fails
        // the comparison without a crash.
        EXPECT_EQ(QByteArray(QMetaType::typeName(r.type)), QByteArray(r.name));
        // The type identifier is 16 raw bytes, so its hex form has the 32 digits written in the
        // table.
        EXPECT_EQ(r.typeIdentifier.toHex(), QByteArray(r.identifier));
        EXPECT_EQ(r.info.name(), QString::fromLatin1(r.name));
        EXPECT_EQ(r.info.typeIdentifier(), r.typeIdentifier);
        QStringList fieldNames;
        for (const FieldInfo& field : r.info.fields())
            fieldNames.append(field.name());
        EXPECT_EQ(fieldNames, r.fields);

        EXPECT_TRUE(r.empty.isEmpty());
        EXPECT_FALSE(r.filled.isEmpty());
        // With the type identifier asked for, the 16 raw bytes come first. The next line shows
        // that they are a plain prefix: from byte 16 on, the output is the same as the form
        // written without it.
        EXPECT_EQ(ModelToBix::convert(r.filled, true).left(16), r.typeIdentifier);
        EXPECT_EQ(ModelToBix::convert(r.filled, true).mid(16), ModelToBix::convert(r.filled, false));
        EXPECT_TRUE(r.roundTrips(true));
        EXPECT_TRUE(r.roundTrips(false));
        types.insert(r.type);
        identifiers.insert(r.typeIdentifier);
    }
    // The sets drop duplicates, so two records sharing a type id or an identifier would leave 12
    // entries against 13 rows. A shared identifier would make the two records impossible to tell
    // apart when read.
    EXPECT_EQ(types.size(), all.size());
    EXPECT_EQ(identifiers.size(), all.size());
}

TEST(ServiceMessages, RecordOfAnotherTypeDoesNotReadAsStatRequest)
{
    // The type identifier in front decides: a response's bytes are no request.
    const QByteArray bytes = ModelToBix::convert(StatResponse(QStringLiteral("x 1\n")), true);
    // The mismatch gives a default-constructed StatRequest, neither an exception nor a record
    // partly filled from the response's text.
    EXPECT_EQ(readRecord<StatRequest>(bytes, true), StatRequest());
}

TEST(ServiceMessages, ProceduresAreNamedInTheCatalogue)
{
    struct Case {
        const char* hex;
        const char* name;
        QByteArray catalogued;
    };
    // Turns the catalogue's fixed-size ids into byte arrays, the form in which the cases hold them
    // and toHex() can print them.
    const auto bytes = [](const ::Identifier<16>& id) { return id.toByteArray(); };
    for (const Case& c : {
             Case{"511769957ff95b59f76da056e8281c48", "SynchronizationService::GetIdentity",
                  bytes(RPC::Catalogue::SynchronizationService::GetIdentityId)},
             Case{"edba289cdb244d7d2b54b8f059c79641", "SynchronizationService::IdentityUpdated",
                  bytes(RPC::Catalogue::SynchronizationService::IdentityUpdatedId)},
             Case{"9be6d1e659958aee4fb223ae76d9b1d6", "SynchronizationService::GetAvatar",
                  bytes(RPC::Catalogue::SynchronizationService::GetAvatarId)},
             Case{"92014d55673ce37e8abe440713a5b3f3", "StatisticsService::GetStatistics",
                  bytes(RPC::Catalogue::StatisticsService::GetStatisticsId)},
         }) {
        SCOPED_TRACE(c.name);
        // The id is checked from both ends: the catalogue's constant must have the written hex
        // value, and the same hex value must lead back to the full "Service::Procedure" name. A
        // wrong constant fails the first check, a wrong or absent name the second.
        EXPECT_EQ(c.catalogued.toHex(), QByteArray(c.hex));
        EXPECT_EQ(ServiceInfo::nameFor(QByteArray::fromHex(c.hex)), QString::fromLatin1(c.name));
    }
    EXPECT_EQ(StatisticsService::name(), QStringLiteral("StatisticsService"));
    // The service offers exactly one procedure. Its list is compared first with the id written out
    // here and then with what the catalogue holds under the service's name, so the service and the
    // catalogue cannot drift apart unnoticed.
    EXPECT_EQ(StatisticsService::identifiers(),
              (RPC::ProcedureIds{*RPC::procedureId(QByteArray::fromHex("92014d55673ce37e8abe440713a5b3f3"))}));
    EXPECT_EQ(StatisticsService::identifiers(), RPC::Catalogue::identifiersOf(QStringLiteral("StatisticsService")));
}

// The field is written and read as a signed 64-bit number. A bool in between would turn 2 and -1
// into 1, and a 32-bit integer would cut the largest value down to -1, so these samples would show
// either loss. Zero is included as the value that equals false.
TEST(ServiceMessages, VerificationOutcomeIsAnIntegerNotAFlag)
{
    for (qint64 success : {qint64(2), qint64(-1), qint64(0), std::numeric_limits<qint64>::max()}) {
        VerifyEmailAddressResponse response;
        response.success(success);
        for (bool withTypeIdentifier : {true, false}) {
            EXPECT_EQ(readRecord<VerifyEmailAddressResponse>(ModelToBix::convert(response, withTypeIdentifier),
                                                             withTypeIdentifier)
                          .success(),
                      success);
        }
    }
}

TEST(ServiceMessages, StatRequestConstructorEqualsSetters)
{
    const Signature signature = someSignature();
    StatRequest bySetters;
    bySetters.tesmarSignature(signature).statSpecifics(QStringLiteral("general"));
    EXPECT_EQ(StatRequest(signature, QStringLiteral("general")), bySetters);
    // The same signature with a null string must compare unequal, which shows that equality takes
    // statSpecifics into account and that the check above did not pass by the signature alone.
    EXPECT_NE(StatRequest(signature, QString()), bySetters);
}

TEST(ServiceMessages, EmailInvitationValidity)
{
    // An invitation that differs from a default one just in its member's response; the second
    // argument is left empty, as the accepted and rejected cases turn on the response.
    const auto member = [](InvitationResponse response) {
        return UnencryptedInvitation(AccessControlListMember().response(response), QByteArray());
    };
    EmailInvitationRequest onlyInviter;
    onlyInviter.inviterName(QStringLiteral("Ada"));
    // Leaves the inviter's name unset, so the invitation alone has to make the request count as
    // not empty. Its expiry is the present moment and not a later one, and the case is still
    // expected to be valid.
    EmailInvitationRequest invitedOnly;
    invitedOnly.unencryptedInvitation(UnencryptedInvitation(
        AccessControlListMember().response(InvitationResponse::Invited).validUntil(QDateTime::currentDateTimeUtc()),
        QByteArray(64, 'k')));
    // Starts from the request that is valid with just a name, so it is the accepted response, and
    // not emptiness, that makes this one fail. The rejected case is built the same way.
    EmailInvitationRequest accepted = onlyInviter;
    accepted.unencryptedInvitation(member(InvitationResponse::Accepted));
    EmailInvitationRequest rejected = onlyInviter;
    rejected.unencryptedInvitation(member(InvitationResponse::Rejected));

    struct Case {
        const char* what;
        EmailInvitationRequest request;
        bool valid;
        // The text of the invariant expected to fail, as it appears in the log, or null when the
        // request is valid and nothing may be logged.
        const char* condition;
    };
    for (const Case& c : {
             Case{"empty", EmailInvitationRequest(), false, "isEmpty()"},
             Case{"only the inviter's name", onlyInviter, true, nullptr},
             Case{"only an invited member", invitedOnly, true, nullptr},
             Case{"accepted member", accepted, false,
                  "unencryptedInvitation().accessControlListMember().isInvited() == false"},
             Case{"rejected member", rejected, false,
                  "unencryptedInvitation().accessControlListMember().isInvited() == false"},
         }) {
        SCOPED_TRACE(c.what);
        // Kept to show that isValid() leaves the request as it found it, also when it finds a
        // fault.
        const EmailInvitationRequest before = c.request;
        // Made anew for each case, so the counts below hold the events of this one isValid() call
        // and not those of earlier cases.
        TestSupport::LogCapture capture;
        EXPECT_EQ(c.request.isValid(), c.valid);
        EXPECT_EQ(c.request, before);
        if (c.condition) {
            // Has to be an ASSERT: the next two lines take the first captured event, and an empty
            // list has none. The count also shows that an invalid request reports one failed
            // invariant and not several.
            ASSERT_EQ(capture.count(Severity::Bug), 1);
            // The template is the same for every failed invariant. Which one it was is carried by
            // the "condition" variable, checked on the next line.
            EXPECT_EQ(capture.events().first().messageTemplate, "Invariant {condition} failed");
            EXPECT_EQ(capture.events().first().variables.value("condition").toString(), c.condition);
        } else {
            EXPECT_EQ(capture.count(Severity::Bug), 0);
        }
    }
}

} // namespace ServiceMessagesTestLocal
