#include "util/TextPattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
using Groups = Util::TextPattern::Groups;
using ::testing::ElementsAre;

TEST(TextPattern, SearchAndWholeMatchWithTheirGroups)
{
    const Util::TextPattern key(R"(\s*(.+):\s+(.+)$)");
    EXPECT_THAT(*key.Search("\tSerial Number: 1:2"),
                ElementsAre("\tSerial Number: 1:2", "Serial Number", "1:2"));
    // Greedy groups take the last separator, as a backtracking engine would.
    EXPECT_THAT(*key.Search("a: b: c"), ElementsAre("a: b: c", "a: b", "c"));
    EXPECT_FALSE(key.Search("no separator"));

    const Util::TextPattern word(R"((\w+)(-x)?)");
    EXPECT_THAT(*word.Search("  abc  "), ElementsAre("abc", "abc", ""))
        << "a group that took no part is empty";
    EXPECT_FALSE(word.Match("  abc  ")) << "Match needs the whole text";
    EXPECT_THAT(*word.Match("abc-x"), ElementsAre("abc-x", "abc", "-x"));
    EXPECT_EQ(word.GroupCount(), 2);
}

TEST(TextPattern, BytesAreCharactersWhetherOrNotTheyAreUtf8)
{
    const Util::TextPattern name(R"(^(.)(.)\s+(\S+)$)");
    const std::string line = std::string("\xff\xc3", 2) + " \x80\xfe";
    EXPECT_THAT(*name.Search(line), ElementsAre(line, "\xff", "\xc3", "\x80\xfe"));
    const Util::TextPattern zero(R"(^a(.)b$)");
    EXPECT_THAT(*zero.Match(std::string("a\0b", 3)),
                ElementsAre(std::string("a\0b", 3), std::string(1, '\0')));
}

TEST(TextPattern, APatternThatDoesNotCompileMatchesNothing)
{
    for (const char* bad : {"(unclosed", R"((a)\1)", "[z-a]"})
    {
        const Util::TextPattern pattern(bad);
        EXPECT_FALSE(pattern.IsValid()) << bad;
        EXPECT_EQ(pattern.GroupCount(), -1) << bad;
        EXPECT_FALSE(pattern.Search("(unclosed aa z-a")) << bad;
        EXPECT_FALSE(pattern.Match("")) << bad;
    }
}

// Patterns that take a backtracking engine cubic or quadratic time on a line
// they almost match; the whole text is scanned once here.
TEST(TextPattern, AlmostMatchingMegabyteLines)
{
    const std::string blank(1 << 20, ' ');
    EXPECT_FALSE(Util::TextPattern(R"(\s*(.+):\s+(.+)$)").Search(blank));
    const std::string colons(1 << 20, ':');
    EXPECT_FALSE(Util::TextPattern(R"(^(\S+)\s+\S\s+.+\s+(\S+)\))").Search(colons));
    const auto found = Util::TextPattern(R"((.+)x$)").Match(std::string(1 << 20, 'a') + "x");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)[1].size(), std::size_t{1} << 20);
}
} // namespace
