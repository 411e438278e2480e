/*
 * Checks the signing rules of version records and the limits on project names and descriptions. A
 * record with no parent or one parent must carry a signature that verifies, while a record with
 * two or more parents must carry none and refuses to be signed. Helpers build a record with fixed
 * field values, sign it if wanted and collect the errors logged during a call. The tests then
 * change copies of a good record to see which change breaks the signature and which check reports
 * it first.
 */
#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Pylvan/Model/ProjectVersionObject.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/PrivateKey.h"

#include <gtest/gtest.h>

#include <functional>

namespace VersionSigningTestLocal {

namespace {

const QByteArray uuid(16, 'u');

// A root (no parents) or edit (one parent) version, or an unsigned merge.
ProjectVersionObject version(const Set<QByteArray>& parents)
{
    // The fields are fixed fill values and the signature is empty, so two records differ only in
    // their parents until a test changes something.
    return ProjectVersionObject(uuid, QByteArray(64, 'i'), QByteArray(64, 'h'), parents, QByteArray(64, 'a'),
                                Signature(), {});
}

// Usable only for up to one parent, since sign() throws for a merge.
ProjectVersionObject signedVersion(const PrivateKey& key, const Set<QByteArray>& parents)
{
    ProjectVersionObject v = version(parents);
    v.sign(key);
    return v;
}

// The Error messages logged while the call runs.
QStringList errorsOf(const std::function<void()>& call)
{
    // The capture lasts just for this call, and other severities are dropped. Comparing the result
    // with a list of one message therefore also shows that no second error was logged.
    TestSupport::LogCapture log;
    call();
    QStringList errors;
    for (const LogEvent& event : log.events())
        if (event.severity == Severity::Error)
            errors << event.message();
    return errors;
}

} // namespace

TEST(VersionSigning, RootAndEditVersionsVerifyOnlySigned)
{
    const PrivateKey key = PrivateKey::random();
    // No parent stands for a root version and one parent for an edit. Both follow the same rule.
    for (const Set<QByteArray>& parents : {Set<QByteArray>(), Set<QByteArray>{QByteArray(64, 'p')}}) {
        SCOPED_TRACE(parents.size());
        const ProjectVersionObject unsignedVersion = version(parents);
        EXPECT_FALSE(unsignedVersion.verifySignature());
        // verifySignature() only returns the result, while isValid() also logs the reason.
        EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(unsignedVersion.isValid()); }), QStringList{"Signature failed."});
        EXPECT_FALSE(unsignedVersion.deviceKey().has_value());
        EXPECT_EQ(TestSupport::thrownMessage([&] { unsignedVersion.timestamp(); }), "This version is not signed.");

        const QDateTime before = QDateTime::currentDateTimeUtc();
        const ProjectVersionObject v = signedVersion(key, parents);
        EXPECT_TRUE(v.verifySignature());
        EXPECT_EQ(errorsOf([&] { EXPECT_TRUE(v.isValid()); }), QStringList());
        // Stops the test here if there is no key, because the next line dereferences the optional.
        ASSERT_TRUE(v.deviceKey().has_value());
        EXPECT_EQ(*v.deviceKey(), key.publicKey());
        EXPECT_EQ(v.timestamp(), v.signature().timestamp());
        // Allows a signing time up to one millisecond before the clock reading taken above.
        EXPECT_GE(v.timestamp(), before.addMSecs(-1));
        // The id in place while signing is kept.
        EXPECT_EQ(v.id(), QByteArray(64, 'i'));
    }
}

TEST(VersionSigning, SignatureCoversEveryFieldButTheId)
{
    const PrivateKey key = PrivateKey::random();
    const ProjectVersionObject v = signedVersion(key, {QByteArray(64, 'p')});

    // The id is assigned after signing: any id, the empty one included, keeps the signature.
    for (const QByteArray& id : {QByteArray(64, 'x'), QByteArray("short"), QByteArray()}) {
        ProjectVersionObject renamed = v;
        renamed.id(id);
        EXPECT_TRUE(renamed.verifySignature()) << id.constData();
    }

    // Pairs one change with the name that a failure prints.
    struct Change {
        const char* field;
        std::function<void(ProjectVersionObject&)> apply;
    };
    const std::vector<Change> changes{
        {"uuid", [](ProjectVersionObject& c) { c.uuid(QByteArray(16, 'v')); }},
        {"infoHash", [](ProjectVersionObject& c) { c.infoHash(QByteArray(64, 'H')); }},
        {"parentIds", [](ProjectVersionObject& c) { c.parentIds({QByteArray(64, 'q')}); }},
        {"no parent", [](ProjectVersionObject& c) { c.parentIds({}); }},
        {"accessControlListObjectHash", [](ProjectVersionObject& c) { c.accessControlListObjectHash("other"); }},
        {"extensions", [](ProjectVersionObject& c) { c.extensions({QByteArray("x")}); }},
        {"signing time", [](ProjectVersionObject& c) {
             // The signing time is part of what is signed: moving it by a single millisecond in a
             // copy of the signature is enough to break it.
             c.signature(Signature(c.signature()).timestamp(c.signature().timestamp().addMSecs(1)));
         }},
        {"signer", [](ProjectVersionObject& c) {
             // The replacement is a well-formed key of another pair, so the failure comes from the
             // wrong signer and not from a malformed key.
             c.signature(Signature(c.signature()).publicKey(PrivateKey::random().publicKey().encode()));
         }},
    };
    for (const Change& change : changes) {
        // Each change works on a fresh copy, so exactly one change is tested at a time.
        ProjectVersionObject changed = v;
        change.apply(changed);
        EXPECT_FALSE(changed.verifySignature()) << change.field;
    }
}

TEST(VersionSigning, MergeVersionsVerifyOnlyUnsigned)
{
    const PrivateKey key = PrivateKey::random();
    // Two parents make this a merge, which is valid just as it is, without a signature, device key
    // or timestamp.
    const ProjectVersionObject merge = version({QByteArray(64, '1'), QByteArray(64, '2')});
    EXPECT_TRUE(merge.verifySignature());
    EXPECT_EQ(errorsOf([&] { EXPECT_TRUE(merge.isValid()); }), QStringList());
    EXPECT_FALSE(merge.deviceKey().has_value());
    EXPECT_EQ(TestSupport::thrownMessage([&] { merge.timestamp(); }), "This version is not signed.");

    // A genuine signature over exactly the signed form still makes a merge invalid.
    ProjectVersionObject signedForm = merge;
    // The id is not covered by the signature, so the form that gets signed has an empty one.
    signedForm.id(QByteArray());
    ProjectVersionObject signedMerge = merge;
    // Signed directly because sign() on the record refuses merges.
    signedMerge.signature(Signature::sign(signedForm, key));
    // Makes sure that the signature itself is good, so the failures below can only come from the
    // rule that merges are unsigned.
    ASSERT_TRUE(signedMerge.signature().verify(signedForm));
    EXPECT_FALSE(signedMerge.verifySignature());
    EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(signedMerge.isValid()); }), QStringList{"Signature failed."});
}

TEST(VersionSigning, MergeVersionsCannotBeSigned)
{
    const PrivateKey key = PrivateKey::random();
    for (int parents : {2, 3}) {
        // An earlier signature (from before the parents were added) stays as it was.
        ProjectVersionObject v = signedVersion(key, {QByteArray(64, 'p')});
        Set<QByteArray> ids;
        // Each id repeats another digit, '0', '1' and so on, so the set ends up with exactly the
        // wanted number of parents.
        for (int i = 0; i < parents; ++i)
            ids.insert(QByteArray(64, char('0' + i)));
        v.parentIds(ids);
        const ProjectVersionObject before = v;
        EXPECT_EQ(TestSupport::thrownMessage([&] { v.sign(key); }), "Merge commits cannot be signed.") << parents;
        // The refusal comes before anything is changed. The signature is stale, since the parents
        // were replaced after signing, but it is neither renewed nor cleared.
        EXPECT_EQ(v, before);
        EXPECT_EQ(v.signature(), before.signature());
    }
}

TEST(VersionSigning, ASignatureThatDoesNotVerifyIsNotKept)
{
    // The seed of one key pair with the public key of another: the signature
    // names a key that did not make it.
    const QByteArray seed = PrivateKey::random().key().toQByteArray().left(32);
    // A private key is the 32 byte seed followed by the public key, here taken from two different
    // pairs.
    const PrivateKey mismatched(ByteArray(seed + PrivateKey::random().publicKey().encode()));
    ProjectVersionObject v = version({});
    const ProjectVersionObject before = v;
    EXPECT_EQ(TestSupport::thrownMessage([&] { v.sign(mismatched); }), "Signature verification failed.");
    // sign() checks its own result before keeping it, so after the exception the record is still
    // the unsigned one.
    EXPECT_EQ(v, before);
}

TEST(VersionSigning, ValidityReportsTheFirstFailedCheck)
{
    const PrivateKey key = PrivateKey::random();
    const ProjectVersionObject good = signedVersion(key, {QByteArray(64, 'p')});
    // Several fields are empty here, so the one message expected for it shows the order of the
    // checks.
    ProjectVersionObject onlyUuid;
    onlyUuid.uuid(uuid);

    struct Case {
        ProjectVersionObject v;
        const char* error;
    };
    // The setters return the record, so each case changes a copy of the good one in a single
    // expression and the cases stay independent.
    const std::vector<Case> cases{
        {ProjectVersionObject(), "all empty."},
        // The id is tested before the uuid.
        {onlyUuid, "id empty."},
        {ProjectVersionObject(good).id(QByteArray()), "id empty."},
        {ProjectVersionObject(good).uuid(QByteArray()), "uuid empty."},
        {ProjectVersionObject(good).infoHash(QByteArray()), "infoHash empty."},
        {ProjectVersionObject(good).accessControlListObjectHash(QByteArray()), "acl hash empty."},
        // Emptied fields are tested before the signature they break.
        {ProjectVersionObject(good).uuid(QByteArray()).infoHash(QByteArray()), "uuid empty."},
        {ProjectVersionObject(good).extensions({QByteArray("x")}), "Signature failed."},
    };
    // Exactly one error is expected even where several fields are wrong, as the first failed check
    // ends the validation.
    for (const Case& c : cases)
        EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(c.v.isValid()); }), QStringList{c.error}) << c.error;
}

TEST(VersionSigning, DeviceKeyOfAMalformedSignerIsEmpty)
{
    const PrivateKey key = PrivateKey::random();
    const ProjectVersionObject v = signedVersion(key, {});
    // One signer is a byte too long and the other is cut to 31 bytes. Neither can be read as a
    // public key, which must give an empty optional and not an exception.
    for (const QByteArray& signer : {key.publicKey().encode() + 'x', key.publicKey().encode().left(31)}) {
        const ProjectVersionObject changed = ProjectVersionObject(v).signature(Signature(v.signature()).publicKey(signer));
        EXPECT_FALSE(changed.deviceKey().has_value());
        EXPECT_FALSE(changed.verifySignature());
    }
}

TEST(ProjectVersionInfo, ValidProjectNames)
{
    struct Case {
        QString name;
        bool valid;
    };
    // The length may be 1 to 100 characters. Spaces and dots are allowed inside a name but not at
    // either end. The name of 99 characters plus " x" has good ends and fails only because it is
    // 101 long. Accented letters, '#', '/', control characters and an embedded null are refused.
    const std::vector<Case> cases{
        {"a", true},
        {"_", true},
        {"-", true},
        {"7", true},
        {"a b", true},
        {"a.b", true},
        {"My project, (v2) + notes & more!", true},
        {QString(100, 'x'), true},
        {"", false},
        {QString(101, 'x'), false},
        {QString(99, 'x') + " x", false},
        {" a", false},
        {"a ", false},
        {".a", false},
        {"a.", false},
        {" ", false},
        {".", false},
        {QString::fromUtf8("\xc3\xa9"), false},
        {QString::fromUtf8("caf\xc3\xa9"), false},
        {"a#b", false},
        {"a/b", false},
        {"a\tb", false},
        {"a\nb", false},
        {QString("a") + QChar(0) + "b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProjectVersionInfo::validProjectName(c.name), c.valid) << c.name.toStdString();
}

TEST(ProjectVersionInfo, ValidityOfNameDescriptionAndRoot)
{
    const QByteArray root(64, 'r');
    TestSupport::LogCapture log;
    // The description may have up to 8192 characters. One more makes the info invalid, and so does
    // an empty root key in the third line.
    EXPECT_TRUE(ProjectVersionInfo("Project", QString(8192, 'd'), "", root).isValid());
    EXPECT_FALSE(ProjectVersionInfo("Project", QString(8193, 'd'), "", root).isValid());
    EXPECT_FALSE(ProjectVersionInfo("Project", "", "", "").isValid());
    // Only an invalid name is logged.
    EXPECT_TRUE(log.events().isEmpty());

    EXPECT_FALSE(ProjectVersionInfo("a#b", "", "", root).isValid());
    // Must stop on failure, because first() on an empty list is not allowed.
    ASSERT_EQ(log.events().size(), 1);
    const LogEvent event = log.events().first();
    EXPECT_EQ(event.severity, Severity::Bug);
    EXPECT_EQ(event.message(), "Project name invalid.");
    // The rejected name travels as a variable of the event, while the message text stays constant.
    EXPECT_EQ(event.variables.value("name()").toString(), "a#b");
}

} // namespace VersionSigningTestLocal
