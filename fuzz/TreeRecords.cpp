// Reads arbitrary bytes as a listing and as archived directory and file
// records (with and without type identifier). Whatever is read must write
// back to bytes that read again as an equal value, and the archived trees
// must answer path look-ups and edits.
#include "Pylvan/Model/ArchivedDir.h"
#include "Pylvan/Model/ArchivedFile.h"
#include "Pylvan/Model/Listing.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/ModelToString.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Ends the process through abort, which libFuzzer reports as a crash, keeping the input that
// caused it.
[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "%s\n", what);
    abort();
}

// The first serialization, not the input, is the reference for the second, so input that is
// readable but written differently still passes.
void checkListing(const QByteArray& input)
{
    Listing listing(0, {}, {});
    try {
        listing = Listing::deserialize(input);
    } catch (const RuntimeException&) {
        // Refused input is a normal outcome. The second deserialize stands outside the try, so a
        // listing that cannot read its own output ends the run.
        return;
    }
    const QByteArray written = listing.serialize();
    const Listing again = Listing::deserialize(written);
    if (again.entries().size() != listing.entries().size() || again.serialize() != written)
        fail("Listing round trip changed the listing");
    if (again.recursiveEntryCount() != listing.recursiveEntryCount() || !(again.extensions() == listing.extensions()))
        fail("Listing round trip changed the count or the extensions");
}

void walk(const Archived::Dir& dir, int depth)
{
    // The root has depth 0, so five levels are walked. Each level serializes its directory again,
    // which makes deep trees costly.
    if (depth > 4)
        return;
    // These bytes are compared after all edits, to show that changing a copy never reaches the
    // directory it was copied from.
    const QByteArray before = ModelToBix::convert(dir, false);
    for (const Archived::Entry& entry : dir.entries().sorted()) {
        const QString path = QLatin1Char('/') + entry.name();
        (void)dir.entryFromPath(path);
        Archived::Dir copy = dir;
        const bool removed = copy.deleteEntry(path);
        // A name from the input may itself contain a slash and then act as a longer path, so the
        // count is checked only for plain names: of 3 entries, 2 must stay.
        if (removed && !entry.name().contains(QLatin1Char('/')) && copy.entries().size() != dir.entries().size() - 1)
            fail("Deleting an entry did not remove exactly one");
        copy.updateEntry(entry);
        if (entry.isDir())
            walk(entry.toDir(), depth + 1);
    }
    if (ModelToBix::convert(dir, false) != before)
        fail("Editing a copy changed the original");
}

template <typename R>
void checkRecord(const QByteArray& input, bool withTypeIdentifier)
{
    const ModelObject record = ModelFromBix::read(R::objectInfo(), input, withTypeIdentifier);
    (void)qHash(record);
    (void)ModelToString::convert(record);
    // A result of another type is still hashed and printed above, but it is neither written back
    // nor walked.
    if (record.constData()->typeId() != R::Type)
        return;
    const QByteArray written = ModelToBix::convert(record, withTypeIdentifier);
    const ModelObject again = ModelFromBix::read(R::objectInfo(), written, withTypeIdentifier);
    if (!(again == record) || ModelToBix::convert(again, withTypeIdentifier) != written) {
        fprintf(stderr, "%s\n%s\n", qPrintable(ModelToString::convert(record)), qPrintable(ModelToString::convert(again)));
        fail("Record round trip changed the record");
    }
    // The type check above makes the cast valid. For files the branch is discarded at compile
    // time, as walk takes only directories.
    if constexpr (std::is_same<R, Archived::Dir>::value)
        walk(R(static_cast<const typename R::Data*>(record.constData().get())), 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Nothing below Emergency is written: the readers log every malformed input.
    Logging::init(Severity::Emergency, {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    checkListing(input);
    checkListing(Listing::identifier() + input);
    checkRecord<Archived::Dir>(input, false);
    // With the identifier supplied, the fuzzer need not find those bytes itself.
    checkRecord<Archived::Dir>(Archived::Dir::TypeIdentifier + input, true);
    checkRecord<Archived::File>(input, false);
    return 0;
}
