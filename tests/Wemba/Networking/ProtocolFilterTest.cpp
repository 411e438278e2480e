/*
 * Tests a Bloom filter over 16-byte procedure identifiers, whose implements() tells whether a
 * whole set is probably contained. Filters come from identifiers, from bytes or from a ready
 * BloomFilter, and implausible hash counts are refused on both of the latter routes. An invalid
 * filter still implements the empty set but none of the other sets tried here. Fixed seeds keep
 * the random identifiers the same from run to run.
 */
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Serialization/Bix.h"

#include <gtest/gtest.h>

#include <random>

namespace ProtocolFilterTestLocal {

namespace {

// Takes the generator by reference, so a second call goes on with the sequence and yields other
// identifiers; a copy would repeat the first ones.
RPC::ProcedureIds randomIds(int count, std::mt19937_64& random)
{
    RPC::ProcedureIds ids;
    while (int(ids.size()) < count) {
        RPC::ProcedureId id;
        for (unsigned char& byte : id)
            byte = static_cast<unsigned char>(random());
        ids.insert(id);
    }
    return ids;
}

TEST(ProtocolFilter, implementsEveryInsertedSetAndRarelyOthers)
{
    std::mt19937_64 random(46);
    const RPC::ProcedureIds inserted = randomIds(49, random);
    const RPC::Protocol::Filter filter(inserted, 0.001);
    ASSERT_TRUE(filter.isValid());
    EXPECT_TRUE(filter.implements(inserted));
    for (const RPC::ProcedureId& id : inserted)
        EXPECT_TRUE(filter.implements({id}));
    // Nothing is asked for, so nothing can be missing.
    EXPECT_TRUE(filter.implements({}));

    int falsePositives = 0;
    // The number of hits has a spread of about 3 around its mean, so a limit of 40 leaves wide
    // room for chance while still catching a badly sized filter.
    for (const RPC::ProcedureId& id : randomIds(10000, random))
        falsePositives += filter.implements({id}) ? 1 : 0;
    EXPECT_LT(falsePositives, 40) << "about 10 expected at a rate of 0.001";

    // Each identifier enters as its two little-endian halves.
    uint64_t halves[2] = {0, 0};
    const RPC::ProcedureId first = *inserted.begin();
    // Byte 0 becomes the lowest byte of the first half; byte 9 goes into the second half, shifted
    // by 8. The cast comes first because shifts reach 56 bits, more than an int holds.
    for (int i = 0; i < 16; ++i)
        halves[i / 8] |= uint64_t(first[std::size_t(i)]) << (8 * (i % 8));
    EXPECT_TRUE(filter.bloomFilter().contains(halves[0], halves[1]));
}

TEST(ProtocolFilter, roundTripsThroughItsBytes)
{
    std::mt19937_64 random(7);
    const RPC::Protocol::Filter filter(RPC::Catalogue::identifiersOf("SynchronizationService"), 0.001);
    const QByteArray bytes = filter.serialize();
    // The byte form is the Bloom filter's own, with no header added by the wrapper.
    EXPECT_EQ(bytes, filter.bloomFilter().serialize());
    const RPC::Protocol::Filter back = RPC::Protocol::Filter::deserialize(bytes);
    EXPECT_EQ(back, filter);
    EXPECT_FALSE(back != filter);
    EXPECT_TRUE(back.implements(RPC::Catalogue::identifiersOf("SynchronizationService")));
    EXPECT_NE(back, RPC::Protocol::Filter(randomIds(3, random), 0.001));
}

TEST(ProtocolFilter, aFilterFromAnEmptyFieldIsInvalidAndImplementsOnlyTheEmptySet)
{
    const RPC::Protocol::Filter filter = RPC::Protocol::Filter::deserialize(QByteArray());
    EXPECT_FALSE(filter.isValid());
    EXPECT_TRUE(filter.implements({}));
    EXPECT_FALSE(filter.implements(RPC::Catalogue::identifiersOf("NameService")));
    EXPECT_FALSE(RPC::Protocol::Filter().isValid());
    EXPECT_FALSE(RPC::Protocol::Filter(RPC::ProcedureIds(), 0.001).isValid());
}

// A peer's filter names its own hash count; counts that would make every
// test walk far beyond any sensible filter are refused as invalid.
TEST(ProtocolFilter, refusesImplausibleHashCounts)
{
    const QByteArray fullBits(64, '\xff'); // 512 bits, every one set
    struct Case {
        const char* what;
        QByteArray bytes;
        bool valid;
    };
    // With 512 bits behind it, a count of 65 can fail only the limit of 64. A count of 2^32 + 5
    // must be judged before it is narrowed, as 5 would pass.
    const std::vector<Case> cases = {
        {"one hash function", Bix::writeUint(1) + fullBits, true},
        {"64 hash functions", Bix::writeUint(64) + fullBits, true},
        {"65 hash functions", Bix::writeUint(65) + fullBits, false},
        {"a count that wraps to 5 in 32 bits", Bix::writeUint((quint64(1) << 32) + 5) + fullBits, false},
        {"the largest count", Bix::writeUint(~quint64(0)) + fullBits, false},
        {"no hash function", Bix::writeUint(0) + fullBits, false},
        {"more hash functions than bits", Bix::writeUint(9) + QByteArray(1, '\xff'), false},
        {"as many hash functions as bits", Bix::writeUint(8) + QByteArray(1, '\xff'), true},
        {"a count without bits", Bix::writeUint(3), false},
        {"a count cut short", QByteArray("\x85", 1), false},
        {"a count longer than 64 bits", QByteArray(11, '\xff') + fullBits, false},
    };
    const RPC::ProcedureIds someIds = RPC::Catalogue::identifiersOf("RealmService");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RPC::Protocol::Filter filter = RPC::Protocol::Filter::deserialize(c.bytes);
        EXPECT_EQ(filter.isValid(), c.valid);
        // Every bit is set: only a valid filter may answer yes.
        EXPECT_EQ(filter.implements(someIds), c.valid);
        EXPECT_TRUE(filter.implements({}));
    }
    // The same guard for a Bloom filter handed in whole.
    EXPECT_FALSE(RPC::Protocol::Filter(BloomFilter(1000000, fullBits)).isValid());
    // With the bits all set, a lookup would answer yes at whatever position it tried, so
    // implements() has to take validity into account itself.
    EXPECT_FALSE(RPC::Protocol::Filter(BloomFilter(1000000, fullBits)).implements(someIds));
    EXPECT_FALSE(RPC::Protocol::Filter::plausible(BloomFilter(65, fullBits)));
    EXPECT_TRUE(RPC::Protocol::Filter::plausible(BloomFilter(64, fullBits)));
}

} // namespace

} // namespace ProtocolFilterTestLocal
