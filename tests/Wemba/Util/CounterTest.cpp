#include "Wemba/Util/Counter.h"

#include <gtest/gtest.h>

namespace CounterTestLocal {

TEST(CounterTest, CountsPerKeyAndResets)
{
    Counter counter({Counter::Get, Counter::Put, Counter::Delete});
    EXPECT_EQ(counter.get(Counter::Put), 0u);
    EXPECT_EQ(counter.get(Counter::Get), 0u);
    EXPECT_EQ(counter.get(Counter::Delete), 0u);
    counter.inc(Counter::Get);
    counter.inc(Counter::Get);
    counter.inc(Counter::Delete);
    EXPECT_EQ(counter.get(Counter::Put), 0u);
    EXPECT_EQ(counter.getAndReset(Counter::Get), 2u);
    EXPECT_EQ(counter.get(Counter::Get), 0u);
    EXPECT_EQ(counter.get(Counter::Delete), 1u);
}

} // namespace CounterTestLocal
