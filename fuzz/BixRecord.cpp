// Reads arbitrary bytes as Bix documents of a record type that has every kind
// of field, with and without type identifier. Whatever is read must write
// back and read again as an equal record.
#include "Wemba/Logging/Log.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Model/ModelToString.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <cstdio>
#include <cstdlib>

// The record types nest: FuzzRoot holds FuzzBranch, which holds FuzzLeaf, so one input to check()
// exercises fields at three depths.
enum class FuzzColor : unsigned { Red, Green, Blue };
WEMBA_ENUM_NAMES(FuzzColor, "Red", "Green", "Blue")
Q_DECLARE_METATYPE(FuzzColor)

#define FUZZ_LEAF_FIELDS(F) \
    F(number, qint64)       \
    F(name, QString)
class FuzzLeaf : public Record<FuzzLeaf> {
    WEMBA_RECORD(FuzzLeaf, FUZZ_LEAF_FIELDS)
};
Q_DECLARE_METATYPE(FuzzLeaf)
WEMBA_RECORD_DEFINE(FuzzLeaf, "11223344556677889900aabbccddeeff")

#define FUZZ_BRANCH_FIELDS(F)           \
    F(left, FuzzLeaf)                   \
    F(right, FuzzLeaf)                  \
    F(leaves, List<FuzzLeaf>)           \
    F(extensions, Set<Extension>)
class FuzzBranch : public Record<FuzzBranch> {
    WEMBA_RECORD(FuzzBranch, FUZZ_BRANCH_FIELDS)
};
Q_DECLARE_METATYPE(FuzzBranch)
WEMBA_RECORD_DEFINE(FuzzBranch, "ffeeddccbbaa00998877665544332211")

#define FUZZ_ROOT_FIELDS(F)                     \
    F(when, QDateTime)                          \
    F(color, FuzzColor)                         \
    F(bytes, QByteArray)                        \
    F(branch, FuzzBranch)                       \
    F(choice, Union<FuzzLeaf, FuzzBranch>)      \
    F(choices, List<FuzzBranch>)                \
    F(leafSet, Set<FuzzLeaf>)                   \
    F(byteSet, Set<QByteArray>)                 \
    F(strings, List<QString>)                   \
    F(integers, Set<qint64>)                    \
    F(other, Union<FuzzBranch, Extension>)
class FuzzRoot : public Record<FuzzRoot> {
    // FuzzBranch appears here as a plain field, as a list element and as an alternative of both
    // unions, so a change to its fields alters the format in four places.
    WEMBA_RECORD(FuzzRoot, FUZZ_ROOT_FIELDS)
};
Q_DECLARE_METATYPE(FuzzRoot)
WEMBA_RECORD_DEFINE(FuzzRoot, "0123456789abcdef0123456789abcdef")

namespace {

void check(const ObjectInfo& info, const QByteArray& input, bool withTypeIdentifier)
{
    const ModelObject record = ModelFromBix::read(info, input, withTypeIdentifier);
    // Exercise hashing, comparison and the text form of what was read.
    (void)qHash(record);
    (void)ModelToString::convert(record);
    // A record of the base type is not one of the type asked for, so there is nothing to write
    // back. Hashing and the text form have already run on it.
    if (record.constData()->typeId() == ModelObject::Type)
        return;
    const QByteArray written = ModelToBix::convert(record, withTypeIdentifier);
    const ModelObject again = ModelFromBix::read(info, written, withTypeIdentifier);
    // The second writing is compared with the first, not with the input, so an input may encode a
    // record differently from the writer. Comparing bytes as well catches a difference that
    // equality of the records overlooks.
    if (!(again == record) || ModelToBix::convert(again, withTypeIdentifier) != written) {
        fprintf(stderr, "Round trip changed the record:\n%s\n%s\n", qPrintable(ModelToString::convert(record)),
                qPrintable(ModelToString::convert(again)));
        // abort() makes the fuzzer report the input as a crash and keep it.
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Nothing below Emergency is written: the reader logs every malformed input.
    Logging::init(Severity::Emergency, {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    check(FuzzRoot::objectInfo(), input, false);
    // The identifier is put in front, so the fuzzer need not discover it and the same bytes serve
    // as the record's body in both forms.
    check(FuzzRoot::objectInfo(), FuzzRoot::TypeIdentifier + input, true);
    // Extension is also read as the outermost record, not just inside the fields of the types
    // above.
    check(Extension::objectInfo(), input, false);
    return 0;
}
