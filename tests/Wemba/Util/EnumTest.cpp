#include "Wemba/Util/Enum.h"

#include <gtest/gtest.h>


#include <thread>
#include <vector>

namespace EnumTestSpace {
enum class Colour { Red, Green, Blue };
enum class Shape { Round, Square };
}
WEMBA_ENUM_NAMES(EnumTestSpace::Colour, "Red", "Green", "Blue")
WEMBA_ENUM_NAMES(EnumTestSpace::Shape, "Round", "Square")

namespace EnumTestLocal {

using EnumTestSpace::Colour;

TEST(EnumTest, NamesInValueOrder)
{
    EXPECT_EQ(Enum::names<Colour>(), QStringList({"Red", "Green", "Blue"}));
    EXPECT_EQ(Enum::toString(Colour::Blue), "Blue");
    EXPECT_EQ(Enum::toString(static_cast<Colour>(3)), "Red");
    EXPECT_EQ(Enum::toString(static_cast<Colour>(-1)), "Red");
    EXPECT_EQ(Enum::fromString<Colour>("Green"), Colour::Green);
    EXPECT_FALSE(Enum::fromString<Colour>("green").has_value());
    EXPECT_FALSE(Enum::fromString<Colour>("").has_value());
}

TEST(EnumTest, FirstUseFromManyThreads)
{
    std::vector<std::thread> threads;
    std::vector<const QStringList*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = &Enum::names<EnumTestSpace::Shape>(); });
    for (std::thread& thread : threads)
        thread.join();
    for (const QStringList* list : seen)
        EXPECT_EQ(list, &Enum::names<EnumTestSpace::Shape>());
    EXPECT_EQ(Enum::toString(EnumTestSpace::Shape::Square), "Square");
}

} // namespace EnumTestLocal
