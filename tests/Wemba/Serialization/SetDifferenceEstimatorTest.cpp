#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <gtest/gtest.h>

namespace {

TEST(SetDifferenceEstimator, KeysEnterAsTheirBigEndianEightBytePrefix)
{
    SetDifferenceEstimator byKey;
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i)
        key[i] = char(i + 1);
    byKey.insert(key);
    SetDifferenceEstimator byNumber;
    byNumber.insert(uint64_t(0x0102030405060708));
    EXPECT_EQ(byKey, byNumber);
    EXPECT_EQ(byKey.count(), 1);

    SetDifferenceEstimator shortKey;
    shortKey.insert(QByteArray("\x01\x02", 2));
    SetDifferenceEstimator shortNumber;
    shortNumber.insert(uint64_t(0x0102));
    EXPECT_EQ(shortKey, shortNumber);
}

TEST(SetDifferenceEstimator, ZeroIsNeverEntered)
{
    SetDifferenceEstimator estimator;
    estimator.insert(uint64_t(0));
    estimator.insert(QByteArray(32, '\0'));
    estimator.insert(QByteArray());
    EXPECT_EQ(estimator.count(), 0);
    EXPECT_EQ(estimator, SetDifferenceEstimator());
}

TEST(SetDifferenceEstimator, CopiesAreIndependentValues)
{
    SetDifferenceEstimator original;
    original.insert(uint64_t(7));
    SetDifferenceEstimator copy = original;
    copy.insert(uint64_t(9));
    EXPECT_EQ(original.count(), 1);
    EXPECT_EQ(copy.count(), 2);
    EXPECT_NE(original, copy);
}

} // namespace
