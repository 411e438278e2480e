// Reads arbitrary bytes as an identity, as a peer hands it over and as the
// identity database loads it (with and without type identifier). Nothing may
// throw. An identity read writes back to bytes that read as the same record;
// checking it, looking at its extensions and setting its phone number work on
// any record, and a valid identity keeps the rules on its name.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes a few signed identities to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Identity/Identity.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QDir>

namespace {

using FuzzSupport::check;

// One list under a random key, built on first use and shared by all inputs.
const AccessControl& someList()
{
    static const AccessControl list{PrivateKey::random()};
    return list;
}

// Expects withTypeIdentifier as the record was read, since writing and reading back use the same
// form. The record may be invalid; only the rules inside the valid() branch depend on validity.
void checkIdentity(const Identity& identity, bool withTypeIdentifier)
{
    const QByteArray uuid = identity.uuid();
    check(identity.aclUuid().isEmpty() ? uuid == identity.signature().publicKey() : uuid == identity.aclUuid(),
          "uuid is neither the list uuid nor the signer key");

    if (identity.valid()) {
        const QString name = identity.name();
        // simplified() trims the ends and turns inner runs of white space into one space, so a
        // name such as "Ann  Lee" with two spaces must not be valid.
        check(!name.isEmpty() && name.size() <= Identity::maximumNameLength, "a valid identity has a bad name length");
        check(name == name.simplified(), "a valid identity's name has extra white space");
        check(identity.signature().publicKey().size() == 32, "a valid identity without signer key");
    }
    (void)identity.valid(someList());
    // Holds even for a record that lists verified addresses: the one in the seed "full" names a
    // freshly made key, which is not among the default service keys.
    check(!identity.hasVerifiedEmailAddress(TrustedServicePublicKeys::hardCodedDefaults(false)),
          "an identity with a verified address");

    const QByteArray written = ModelToBix::convert(identity, withTypeIdentifier);
    const ModelObject again = ModelFromBix::read(Identity::objectInfo(), written, withTypeIdentifier);
    // Must precede the cast below, which is only allowed on data of this type.
    check(again.constData()->typeId() == Identity::Type, "written identity does not read");
    const Identity back(static_cast<const Identity::Data*>(again.constData().get()));
    check(back == identity, "round trip changed the identity");
    // Compares with the first writing, not with the input, whose bytes may differ from what the
    // record writes.
    check(ModelToBix::convert(back, withTypeIdentifier) == written, "round trip changed the bytes");

    const Set<Extension> decoded = identity.decodedExtensions();
    // Fewer are allowed, since equal extensions collapse in the set.
    check(decoded.size() <= identity.extensions().size(), "more extensions decoded than stored");
    (void)identity.phoneNumber();
    // Works on a copy, so the signature can be compared with the untouched record.
    Identity withNumber = identity;
    withNumber.setPhoneNumber(QStringLiteral("+41 00 000 00 00"));
    check(withNumber.phoneNumber() == QStringLiteral("+41 00 000 00 00"), "phone number not read back");
    // The record may already hold one or more phone numbers; setting one must leave a single
    // entry.
    int numbers = 0;
    for (const Extension& extension : withNumber.decodedExtensions())
        numbers += extension.name() == Identity::phoneNumberExtension ? 1 : 0;
    check(numbers == 1, "not exactly one phone number");
    check(withNumber.signature() == identity.signature(), "setting the phone number changed the signature");
}

// Tries both forms on the same bytes. A failed read shows as an object of another type, not as an
// exception, and ends only that pass.
void checkInput(const QByteArray& input)
{
    for (const bool withTypeIdentifier : {true, false}) {
        const ModelObject record = ModelFromBix::read(Identity::objectInfo(), input, withTypeIdentifier);
        if (record.constData()->typeId() != Identity::Type)
            continue;
        checkIdentity(Identity(static_cast<const Identity::Data*>(record.constData().get())), withTypeIdentifier);
    }
}

void writeSeeds(const QString& directory)
{
    const PrivateKey key = PrivateKey::random();
    Identity own;
    own.type(IdentityType::Device);
    own.name(QStringLiteral("Ann Lee"));
    own.sign(key);

    Identity full(QByteArray(16, '\x42'), IdentityType::Organization, QStringLiteral("Zoë & Co"),
                  QStringLiteral("a description"), QByteArray(64, '\x07'), QStringLiteral("ann@example.com"),
                  {VerifiedEmailAddress(QStringLiteral("ann@example.com"), key.publicKey().encode(), {}, {})}, {}, {});
    full.setExtensions({Extension(QStringLiteral("colour"), "blue", 1)});
    full.setPhoneNumber(QStringLiteral("+41 44 555 66 77"));
    // Signed last, after the extensions and the phone number are in place.
    full.sign(key);

    FuzzFiles::writeFile(QDir(directory).filePath("own"), ModelToBix::convert(own, true));
    FuzzFiles::writeFile(QDir(directory).filePath("full"), ModelToBix::convert(full, true));
    // The same identity without its type identifier, so that the second pass of checkInput has a
    // seed too.
    FuzzFiles::writeFile(QDir(directory).filePath("payload"), ModelToBix::convert(full, false));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

// Catches nothing, so an exception from reading or checking ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkInput(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
