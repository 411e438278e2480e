/*
 * Checks the Bix binary form of model records against exact bytes and by round trips. Records go
 * through ModelToBix into a byte array, KeyStream, file or device and come back through
 * ModelFromBix, which is told the expected type by its objectInfo. Fields carry no names in the
 * bytes, so the hand-made inputs depend on field order. A nested record that repeats is written
 * once as a numbered anchor and then referred to, and several tests probe that numbering. Reader
 * problems show up as log entries and an empty or partly filled record, not as exceptions.
 */
#include "BixTestRecords.h"

#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/BixStream.h"
#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include "Support/LogCapture.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QTemporaryDir>

namespace ModelBixTestLocal {

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// A read that fails as a whole gives a plain ModelObject, whose data is no T::Data, so the type id
// must be tested before the static_cast. The fallback T() equals an empty record that was read
// properly; tests that must tell the two apart call ModelFromBix::read and look at typeId
// themselves.
template <typename T>
T readAs(const QByteArray& bytes, bool withTypeIdentifier = false)
{
    const ModelObject record = ModelFromBix::read(T::objectInfo(), bytes, withTypeIdentifier);
    if (record.constData()->typeId() != T::Type)
        return T();
    return T(static_cast<const typename T::Data*>(record.constData().get()));
}

// Either argument may be ModelObject(), which leaves that union field without a value.
BixChoice choice(const ModelObject& first, const ModelObject& second)
{
    BixChoice c;
    c.first(first).second(second);
    return c;
}

BixA a(qint64 x)
{
    BixA r;
    r.x(x);
    return r;
}

BixB b(const QString& y)
{
    BixB r;
    r.y(y);
    return r;
}

} // namespace

TEST(ModelBix, DocumentBytes)
{
    // Holding each record as a ModelObject lets one table mix types; the expected type for reading
    // back comes from the record's own objectInfo.
    struct Case {
        const char* what;
        ModelObject record;
        const char* bytes;
    };
    // The leading 00 is the root's header. Strings and byte arrays follow their length, and
    // integers are zigzag coded, so 1 is 02 and 5 is 0a. The extension is thus 00, 02 6162, 02
    // 0102, 02. For a nested record, 00 means inline, 02 inline and kept as anchor 0, and 01 a
    // reference to anchor 0. A union header also holds the choice: 00 empty, 02 A, 04 B, then 06,
    // 08 and 0a for the same three as anchor 0.
    const std::vector<Case> cases{
        {"extension", Extension("ab", hex("0102"), 1), "0002616202010202"},
        {"record without fields", BixNone(), "00"},
        {"equal nested records", BixPair(BixInner(5), BixInner(5)), "00020a01"},
        {"different nested records", BixPair(BixInner(5), BixInner(6)), "00000a000c"},
        {"two empty nested records", BixPair(), "00020001"},
        {"union none and A", choice(ModelObject(), a(1)), "00000202"},
        {"union B and none", choice(b("x"), ModelObject()), "0004017800"},
        {"union empty twice", choice(ModelObject(), ModelObject()), "000601"},
        {"union A twice", choice(a(1), a(1)), "00080201"},
        {"union B twice", choice(b("x"), b("x")), "000a017801"},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = ModelToBix::convert(c.record, false);
        EXPECT_EQ(bytes.toHex(), QByteArray(c.bytes)) << c.what;
        const ModelObject back = ModelFromBix::read(c.record.constData()->objectInfo(), bytes, false);
        EXPECT_EQ(back, c.record) << c.what;
    }
}

// Half of a union header is 0 to 2 for a value without anchor, else 3 + 3 * anchor + choice. B is
// choice 2, so as anchor 1 it gives 3 + 3 + 2 = 8, doubled to 0x10. No reference follows in these
// bytes, so the reader has to accept anchors that nothing uses.
TEST(ModelBix, UnionAnchorNumbers)
{
    // Anchor 1 on B: a record whose first union value (A, anchor 0) repeats
    // before the B value does. The union headers: empty as anchor 0 is 06, A
    // as anchor 0 is 08, B as anchor 1 is 10.
    const QByteArray bytes = hex("00") + hex("08") + hex("02") + hex("10") + hex("0178");
    // Index 3 is B's header, after the root header, A's header and A's value 02.
    EXPECT_EQ(quint8(bytes[3]), 0x10);
    BixChoice read = readAs<BixChoice>(bytes);
    EXPECT_EQ(read.first(), ModelObject(a(1)));
    EXPECT_EQ(read.second(), ModelObject(b("x")));
}

// The identifier is 16 raw bytes put before an otherwise unchanged document. Writer and reader
// must agree on the flag, since nothing in the bytes says whether an identifier is there.
TEST(ModelBix, TypeIdentifierInFrontWhenAsked)
{
    const Extension e("ab", hex("0102"), 1);
    EXPECT_EQ(ModelToBix::documentTypeIdentifier(Extension::objectInfo()).toHex(),
              QByteArray("5e355010642608ac47cbf5cc8d4ce9b8"));
    const QByteArray typed = ModelToBix::convert(e, true);
    EXPECT_EQ(typed.toHex(), QByteArray("5e355010642608ac47cbf5cc8d4ce9b8") + "0002616202010202");
    EXPECT_EQ(readAs<Extension>(typed, true), e);

    TestSupport::LogCapture capture;
    const ModelObject wrong = ModelFromBix::read(BixInner::objectInfo(), typed, true);
    // A wrong type yields the plain ModelObject, not an empty BixInner, so a caller can tell
    // refusal from an empty record.
    EXPECT_EQ(wrong.constData()->typeId(), ModelObject::Type);
    EXPECT_TRUE(capture.contains(Severity::Error, "Error while reading \"Bix\": \"Document is of incorrect type.\""));
    // Ten bytes end inside the 16-byte identifier. This is an error, whereas a record body that
    // ends early is accepted.
    const ModelObject cut = ModelFromBix::read(Extension::objectInfo(), typed.left(10), true);
    EXPECT_EQ(cut.constData()->typeId(), ModelObject::Type);
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not read document type."));
}

// Equal sets must give equal bytes whatever the insertion order, or the same record could have
// several encodings.
TEST(ModelBix, SetsInSortedOrder)
{
    BixAll one, other;
    one.byteSet(Set<QByteArray>{hex("02"), hex("01"), hex("0101")});
    Set<QByteArray> reversed;
    reversed << hex("0101") << hex("01") << hex("02");
    other.byteSet(reversed);
    EXPECT_EQ(ModelToBix::convert(one, true), ModelToBix::convert(other, true));
    // Count 03, then 01, 0101 and 02, each after its length: byte order is used, and a prefix
    // comes before the longer value.
    EXPECT_TRUE(ModelToBix::convert(one, false).contains(hex("0301010201010102")));

    Set<BixInner> inners;
    inners << BixInner(9) << BixInner(-1) << BixInner(4);
    BixAll withInners;
    withInners.innerSet(inners);
    // Count 03, then three inline records, each with header 00: -1 is 01, 4 is 08 and 9 is 12 in
    // zigzag, so the set is in numeric order.
    EXPECT_TRUE(ModelToBix::convert(withInners, false).contains(hex("03000100080012")));
}

// The values repeat on purpose: BixInner(1) occurs twice in the list and again in the pair, so
// reading has to resolve references across fields.
TEST(ModelBix, RoundTripOfEveryKind)
{
    BixAll r;
    r.when(QDateTime(QDate(2021, 7, 8), QTime(9, 10, 11, 12), Qt::UTC))
        .color(BixColor::Green)
        .text(QString::fromUtf8("t\xc3\xa9xt"))
        .bytes(hex("00ff"))
        .inners(List<BixInner>{BixInner(1), BixInner(2), BixInner(1)})
        .innerSet(Set<BixInner>{BixInner(2), BixInner(3)})
        .byteSet(Set<QByteArray>{"a", "b"})
        .strings(List<QString>{"x", "", "x"})
        .integers(Set<qint64>{-5, 5, 0})
        .pair(BixPair(BixInner(1), BixInner(7)))
        .choice(b("bee"))
        .extensions(Set<Extension>{Extension("n", "v", 0), Extension("m", "", 1)})
        .password("secret");
    const QByteArray bytes = ModelToBix::convert(r, true);
    const BixAll back = readAs<BixAll>(bytes, true);
    EXPECT_EQ(back, r);
    // Writing the result again must give the same bytes, which also catches differences that
    // operator== might not see.
    EXPECT_EQ(ModelToBix::convert(back, true), bytes);
    EXPECT_EQ(back.when().timeSpec(), Qt::UTC);
    // Anchors are unlinked once the document is read: changing a copy of a
    // shared nested record does not reach the others.
    BixInner first = back.inners().first();
    first.value(100);
    EXPECT_EQ(back.inners().at(2).value(), 1);
    EXPECT_EQ(back.pair().a().value(), 1);
}

// Input that stops early is no error: the fields not reached keep their empty values and the type
// stays the requested one.
TEST(ModelBix, ShortInputReadsAsEmptyTrailingFields)
{
    TestSupport::LogCapture capture;
    const QByteArray full = ModelToBix::convert(Extension("ab", hex("0102"), 1), false);
    EXPECT_EQ(readAs<Extension>(QByteArray()), Extension());
    // The line above would also pass through the fallback of readAs, so the type id is checked on
    // the direct result.
    EXPECT_EQ(ModelFromBix::read(Extension::objectInfo(), QByteArray(), false).constData()->typeId(), Extension::Type);
    for (int n = 0; n <= full.size(); ++n)
        EXPECT_EQ(ModelFromBix::read(Extension::objectInfo(), full.left(n), false).constData()->typeId(),
                  Extension::Type);
    // The four bytes are 00 02 61 62, the root header and the whole first string; the other two
    // fields come out empty.
    EXPECT_EQ(readAs<Extension>(full.left(4)), Extension("ab", QByteArray(), 0));
    EXPECT_EQ(capture.count(Severity::Error), 0);

    BixAll all;
    all.inners(List<BixInner>{BixInner(1), BixInner(2)}).text("t");
    // Cutting at each length also splits lists, counts and nested records, not just plain fields.
    const QByteArray allBytes = ModelToBix::convert(all, false);
    for (int n = 0; n <= allBytes.size(); ++n)
        EXPECT_EQ(ModelFromBix::read(BixAll::objectInfo(), allBytes.left(n), false).constData()->typeId(),
                  BixAll::Type);
}

TEST(ModelBix, ReaderFailures)
{
    TestSupport::LogCapture capture;
    // The root as a reference.
    EXPECT_EQ(ModelFromBix::read(Extension::objectInfo(), hex("01"), false).constData()->typeId(), ModelObject::Type);
    // Odd headers are references, so 01 as the root asks for anchor 0 before one exists.
    EXPECT_TRUE(capture.contains(Severity::Error, "Reference to unknown anchor."));

    // A reference to an anchor of another type: the field cannot take it.
    capture.clear();
    // (inners holds one BixInner, anchor 0; pair refers to it.)
    const BixAll r = readAs<BixAll>(hex("0000000000" "010200" "00000000" "01"));
    // The first five zeros are the root header and the four fields before inners. Then 01 is the
    // list count, 02 00 a BixInner with value 0 as anchor 0, four zeros the empty fields up to
    // pair, and the last 01 the reference. Only pair is lost; inners stays filled.
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not set field pair of BixAll to"));
    EXPECT_EQ(r.inners(), List<BixInner>{BixInner()});

    // A string over the maximum size.
    capture.clear();
    // The declared length alone exceeds the maximum, since just 16 bytes follow it. The limit
    // therefore applies to the length prefix, before that much data is there.
    QByteArray huge = Bix::writeUint(ModelFromBix::MaxValueSize + 1);
    huge.prepend(hex("00"));
    huge += QByteArray(16, 'x');
    const Extension e = readAs<Extension>(huge + hex("0102"));
    EXPECT_TRUE(capture.contains(Severity::Error, "Maximum size exceeded."));
    EXPECT_EQ(e, Extension());
}

// An anchor may be referred to only once its record is complete. Otherwise a record could contain
// itself, and hashing or comparing it would not end.
TEST(ModelBix, SelfReferenceIsRefused)
{
    TestSupport::LogCapture capture;
    // The root is anchor 0 and its first nested record refers to anchor 0
    // while the root is still being read.
    const ModelObject read = ModelFromBix::read(BixPair::objectInfo(), hex("02010a"), false);
    EXPECT_TRUE(capture.contains(Severity::Error, "Reference to unknown anchor."));
    // Whatever was read can be hashed and compared: it does not contain itself.
    EXPECT_EQ(read, ModelObject(BixPair()));
    EXPECT_FALSE(read.linksTo(read));

    // A nested record (pair, anchor 0) whose own field refers to it.
    capture.clear();
    // Ten zeros cover the root header and the nine fields before pair; 02 then opens pair as
    // anchor 0 and 01 is its first field pointing back at it.
    const BixAll all = readAs<BixAll>(hex("00000000000000000000" "0201"));
    EXPECT_TRUE(capture.contains(Severity::Error, "Reference to unknown anchor."));
    EXPECT_EQ(all.pair(), BixPair());
}

TEST(ModelBix, HugeCountsStopAtTheEndOfInput)
{
    // A list count of 2^32 - 1 and nothing after it.
    TestSupport::LogCapture capture;
    // The five zeros are the root header and the four fields before inners, which puts the count
    // at the list. The reader has to stop at the end of input rather than trust the count for its
    // loop or allocation.
    const QByteArray bytes = hex("00") + hex("00") + hex("00") + hex("00") + hex("00") + Bix::writeUint(0xffffffffu);
    const BixAll r = readAs<BixAll>(bytes);
    EXPECT_TRUE(r.inners().isEmpty());
    // A count with two elements present keeps the two.
    const BixAll two = readAs<BixAll>(hex("0000000000") + Bix::writeUint(0xffffffffu) + hex("00020004"));
    EXPECT_EQ(two.inners(), (List<BixInner>{BixInner(1), BixInner(2)}));
}

// The same record is sent through each kind of target and must give the same bytes and the same
// record back.
TEST(ModelBix, KeyStreamsFilesAndDevices)
{
    const BixPair pair(BixInner(3), BixInner(4));
    TestSupport::MerkleTreeStore store;
    const std::shared_ptr<EncryptedContentAddressed::WriterInterface> ecas(store.store().writer());
    const std::shared_ptr<EncryptedContentAddressed::ReaderInterface> ecasReader(store.store().reader());
    KeyStream writer(ecas, StreamChunker::smallChunks());
    EXPECT_TRUE(ModelToBix::write(writer, pair, true));
    EXPECT_EQ(writer.readAll(), ModelToBix::convert(pair, true));
    // The root key is all the reader needs to find the chunks in the store, and it is taken only
    // after the write is complete.
    KeyStream reader(ecasReader, writer.getRootKey());
    EXPECT_EQ(ModelFromBix::read(BixPair::objectInfo(), reader, true), ModelObject(pair));

    BixAll all;
    all.inners(List<BixInner>{BixInner(1), BixInner(2)}).strings(List<QString>{"a", "b"}).text("t");
    KeyStream allWriter(ecas, StreamChunker::smallChunks());
    EXPECT_TRUE(ModelToBix::write(allWriter, all, false));
    KeyStream allReader(ecasReader, allWriter.getRootKey());
    EXPECT_EQ(ModelFromBix::read(BixAll::objectInfo(), allReader, false), ModelObject(all));

    // A stream that failed refuses the write.
    TestSupport::LogCapture capture;
    KeyStream failing(ecas, StreamChunker::smallChunks());
    store.backing()._failPuts = true;
    // 100000 bytes are far more than the small chunks hold, so puts happen during the write and
    // the failure surfaces here.
    EXPECT_THROW(failing.write(QByteArray(100000, 'x'), 0), RuntimeException);
    // The store works again before the next write, so the refusal below comes from the stream
    // remembering its failure.
    store.backing()._failPuts = false;
    EXPECT_FALSE(ModelToBix::write(failing, pair, true));
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to write to KeyStream."));

    QTemporaryDir dir;
    const QString path = dir.filePath("pair");
    EXPECT_TRUE(ModelToBix::writeFile(path, pair, true));
    EXPECT_EQ(ModelFromBix::readFile<BixPair>(path, true), pair);
    // The file carries the BixPair identifier, so asking for BixInner gives a default record.
    EXPECT_EQ(ModelFromBix::readFile<BixInner>(path, true), BixInner());
    EXPECT_FALSE(ModelToBix::writeFile(dir.filePath("missing/pair"), pair, true));
    capture.clear();
    EXPECT_EQ(ModelFromBix::readFile(BixPair::objectInfo(), dir.filePath("none"), true), ModelObject());
    // Opening a file that does not exist is logged as Bug, unlike bad content, which is logged as
    // Error.
    EXPECT_TRUE(capture.contains(Severity::Bug, "Invariant"));

    EXPECT_FALSE(ModelToBix::write(static_cast<QIODevice*>(nullptr), pair, false));
    EXPECT_EQ(ModelFromBix::read(BixPair::objectInfo(), static_cast<QIODevice*>(nullptr), false), ModelObject());

    // Bytes after the record stay unread.
    QBuffer buffer;
    // A device may hold further data after the record, so the reader must not take more than the
    // record needs.
    buffer.setData(ModelToBix::convert(pair, false) + "tail");
    buffer.open(QIODevice::ReadOnly);
    ModelFromBix::read(BixPair::objectInfo(), &buffer, false);
    EXPECT_EQ(buffer.readAll(), "tail");
}

} // namespace ModelBixTestLocal
