#include "util/TextSanitizer.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <string>
#include <utility>

namespace
{
using Case = std::pair<std::string, std::string>;
}

TEST(TextSanitizerTest, RemoveControlCharacters)
{
    const Case cases[] = {
        {"a\r\nb\tc", "a\nb\tc"},
        {std::string("x\0y\x01\x1b\x1f z", 9), "xy z"},
        {"del\x7f stays", "del\x7f stays"},
        // Whole UTF-8 characters and stray high bytes stay.
        {"\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x80\xFF", "\x80\xFF"},
        // A character cut off by the end of the text is kept as far as it goes.
        {"a\xE2\x82", "a\xE2\x82"},
        // A Latin-1 byte that looks like a lead byte does not shield the control
        // bytes after it.
        {"caf\xE9\r\n", "caf\xE9\n"},
        {"\xF0\x01\x02\x03x", "\xF0x"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Util::RemoveControlCharacters(text), expected) << testing::PrintToString(text);
}

// Calls check(before, after) for the piece put at every place of plain texts
// of sizes around and past a word's eight bytes.
template <typename Check> void AtEveryPlace(const std::string& piece, Check check)
{
    for (std::size_t size : {7u, 8u, 9u, 16u, 23u, 40u})
        for (std::size_t at = 0; at <= size; ++at)
        {
            SCOPED_TRACE(testing::PrintToString(piece) + " at " + std::to_string(at) + " of " +
                         std::to_string(size));
            check(std::string(at, 'a'), std::string(size - at, 'b'));
        }
}

// Long runs of plain text are checked a word at a time: what is found at any
// place in or across a word, or in the bytes after the last whole one, counts.
TEST(TextSanitizerTest, RemoveControlCharactersAtEveryPlace)
{
    const Case pieces[] = {
        {"\r", ""},       {std::string(1, '\0'), ""}, {"\x1f\x01", ""},   {"\n\t", "\n\t"},
        {"\x7f", "\x7f"}, {"\xC3\xB1", "\xC3\xB1"},   {"\xE9\r", "\xE9"},
    };
    for (const auto& [piece, kept] : pieces)
        AtEveryPlace(piece,
                     [&, &piece = piece, &kept = kept](const std::string& before, const std::string& after)
                     {
                         EXPECT_EQ(Util::RemoveControlCharacters(before + piece + after),
                                   before + kept + after);
                         // Twice, the second after what the first dropped.
                         EXPECT_EQ(Util::RemoveControlCharacters(before + piece + after + piece + before),
                                   before + kept + after + kept + before);
                     });
}

TEST(TextSanitizerTest, RemoveAnsiEscapeSequences)
{
    const Case cases[] = {
        {"\x1b[1;32mOK \x1b[0m", "OK "},
        {"\x1b[2J\x1b[H\x1b[Kx", "x"},
        {"\x1b[38;5;196mred", "red"},
        {"\x1b[m\x1b[K\x1b[|", ""},
        // Only what the pattern describes goes; the rest of a sequence stays.
        {"\x1b[?25l", "?25l"},
        {"\x1b[1;m", ";m"},
        {"\x1b[1;2345m", "5m"},
        {"\x1b[ABCDm", "Dm"},
        {"\x1b]0;title\x07", "\x1b]0;title\x07"},
        {"\x1b", "\x1b"},
        {"\x1b[", ""},
        {"plain", "plain"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Util::RemoveAnsiEscapeSequences(text), expected) << testing::PrintToString(text);
}

// The hand-written matcher must remove exactly what the ECMAScript pattern removes.
TEST(TextSanitizerTest, RemoveAnsiEscapeSequencesMatchesThePattern)
{
    const std::regex pattern("\\x1b\\[([0-9,A-Z]{1,3}(;[0-9]{1,3})*)?[m|K]?", std::regex::ECMAScript);
    const std::string alphabet = "\x1b\x1b\x1b[[[0129;;;,AZmK|x?";
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round)
    {
        std::string text;
        const std::size_t length = random() % 16;
        for (std::size_t i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        ASSERT_EQ(Util::RemoveAnsiEscapeSequences(text), std::regex_replace(text, pattern, ""))
            << testing::PrintToString(text);
    }
}

TEST(TextSanitizerTest, StripAnsiEscapes)
{
    const Case cases[] = {
        {"\x1b[1;32mOK \x1b[0m", "OK "},
        {"\x1b[31mfail\x1b[0m\r\n\x1b]0;t\x07", "fail\n]0;t"},
        {"line1\r\nline2\tend\x1b[K", "line1\nline2\tend"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Util::StripAnsiEscapes(text), expected) << testing::PrintToString(text);

    // Long runs of parameters and of escapes are handled without recursion or
    // quadratic work.
    std::string params = "\x1b[1";
    for (int i = 0; i < 200000; ++i)
        params += ";1";
    EXPECT_EQ(Util::StripAnsiEscapes(params + "mX"), "X");
    std::string colours;
    for (int i = 0; i < 200000; ++i)
        colours += "\x1b[0m.";
    EXPECT_EQ(Util::StripAnsiEscapes(colours), std::string(200000, '.'));
}

TEST(TextSanitizerTest, ReplaceUnicodeSpaces)
{
    const Case cases[] = {
        {"a\xC2\xA0"
         "b",
         "a b"},
        {"plain text\xE3\x80\x80here", "plain text here"},
        {"a\tb", "a b"},
        {"\xE1\x9A\x80\xE1\xA0\x8E\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "      "},
        // Neighbours of the spaces stay untouched.
        {"\xC2\xA9\xE2\x80\x8B\xE2\x80\x90\xE3\x80\x81", "\xC2\xA9\xE2\x80\x8B\xE2\x80\x90\xE3\x80\x81"},
        // Cut-off sequences stay as they are.
        {"x\xE2\x80", "x\xE2\x80"},
        {"x\xC2", "x\xC2"},
        {"only ascii", "only ascii"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Util::ReplaceUnicodeSpaces(text), expected) << testing::PrintToString(text);

    // Every one of the eighteen characters, each on its own.
    const unsigned spaces[] = {0x09,   0xA0,   0x1680, 0x180E, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                               0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000};
    for (unsigned cp : spaces)
    {
        std::string utf8;
        if (cp < 0x80)
            utf8 = std::string(1, static_cast<char>(cp));
        else if (cp < 0x800)
            utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        else
            utf8 = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (cp & 0x3F))};
        EXPECT_EQ(Util::ReplaceUnicodeSpaces("[" + utf8 + "]"), "[ ]") << std::hex << cp;
    }
}

namespace
{
const std::string R = "\xEF\xBF\xBD"; // U+FFFD
}

TEST(TextSanitizerTest, ToValidUtf8)
{
    const Case cases[] = {
        {"", ""},
        {"eth0 \xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80", "eth0 \xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"dum\xE9", "dum" + R},
        {"\xFF\xFE", R + R},
        // A stray continuation byte, a cut sequence (each byte on its own).
        {"a\x80z", "a" + R + "z"},
        {"a\xE2\x82", "a" + R + R},
        {"\xE2\x82z", R + R + "z"},
        // Overlong forms, a surrogate, past U+10FFFF.
        {"\xC0\xAF", R + R},
        {"\xE0\x80\xAF", R + R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        // Control characters are UTF-8; they stay.
        {std::string("a\0\x01", 3), std::string("a\0\x01", 3)},
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(Util::ToValidUtf8(text), expected);
    }
}

TEST(TextSanitizerTest, ReplaceNonXmlCharacters)
{
    const Case cases[] = {
        // What the SOAP runtime writes for a file name "a\x01b", "b\xFF" and a
        // terminal id with an escape byte.
        {"&#x1;", R},
        {"&#x1B;", R},
        {"b\xFF", "b" + R},
        {"\x01\x1F", R + R},
        {"&#0;&#31;&#xFFFE;&#xffff;&#xD800;&#x110000;&#99999999999999999999;", R + R + R + R + R + R + R},
        // Not in the way: allowed references, escapes and non-references.
        {"a&amp;&lt;&#xD;&#x9;&#xA;&#x7F;&#65;&#x1F600;&#x;&#;&#x1 &#12", ""},
        {"\t\r\n\x7F\xC3\xB1\xEF\xBF\xBC\xF0\x9F\x98\x80", ""},
        {"\xEF\xBF\xBE", R},
        {"x\xE2\x82&#x2;y\xC3", "x" + R + R + R + "y" + R},
    };
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE(text);
        std::string out = "left over";
        const bool changed = Util::ReplaceNonXmlCharacters(text, out);
        EXPECT_EQ(changed, !expected.empty());
        EXPECT_EQ(out, changed ? expected : "left over");
    }
}

TEST(TextSanitizerTest, ReplaceNonXmlCharactersAtEveryPlace)
{
    // What a piece becomes; "" where it stays as it is.
    const Case pieces[] = {
        {"\x01", R},
        {"&#x1;", R},
        {"\xFF", R},
        {"\x1f\x02", R + R},
        {"\xC3", R},
        {"&amp;", ""},
        {"&", ""},
        {"\t\r\n", ""},
        {"\x7F", ""},
        {"\xC3\xB1", ""},
        {"\xF0\x9F\x98\x80", ""},
    };
    for (const auto& [piece, replaced] : pieces)
        AtEveryPlace(
            piece,
            [&, &piece = piece, &replaced = replaced](const std::string& before, const std::string& after)
            {
                std::string out = "left over";
                const bool changed = Util::ReplaceNonXmlCharacters(before + piece + after + piece, out);
                EXPECT_EQ(changed, !replaced.empty());
                EXPECT_EQ(out, changed ? before + replaced + after + replaced : "left over");
            });
}
