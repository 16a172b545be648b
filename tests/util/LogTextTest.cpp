// Outside text in a log record: a server must not be able to start a record
// of its own, drive the reader's terminal or fill the log with one value.

#include "util/LogText.h"

#include <gtest/gtest.h>
#include <string>

namespace
{
struct LogTextCase
{
    const char* name;
    std::string text;
    std::size_t maxBytes;
    std::string expected;
};
} // namespace

TEST(LogSafeText, EscapesControlsAndCutsWithANote)
{
    const LogTextCase cases[] = {
        {"plain text stays", "device-42 é", 256, "device-42 é"},
        {"forged record", "x\n2026-Dec-13 10:00:00.000 [error]: fake", 256,
         "x\\n2026-Dec-13 10:00:00.000 [error]: fake"},
        {"carriage return and tab", "a\rb\tc", 256, "a\\rb\\tc"},
        {"terminal escape and DEL", "\x1b[31mred\x7f", 256, "\\x1b[31mred\\x7f"},
        {"NUL inside", std::string("a\0b", 3), 256, "a\\x00b"},
        {"C1 control sequence introducer",
         "a\xc2\x9b"
         "2J",
         256, "a\\u009b2J"},
        {"line separator", "a\xe2\x80\xa8z", 256, "a\\u2028z"},
        {"paragraph separator", "a\xe2\x80\xa9z", 256, "a\\u2029z"},
        {"next line", "a\xc2\x85z", 256, "a\\u0085z"},
        {"first and last C1 control", "\xc2\x80\xc2\x9f\xc2\xa0", 256, "\\u0080\\u009f\xc2\xa0"},
        {"surrogate half", "\xed\xa0\x80", 256, "\\xed\\xa0\\x80"},
        {"stray and overlong bytes", "\xff\xfe\xc0\xaf", 256, "\\xff\\xfe\\xc0\\xaf"},
        {"truncated sequence at the end", "ab\xe2\x82", 256, "ab\\xe2\\x82"},
        {"cut with a note", std::string(300, 'a'), 256, std::string(256, 'a') + " [44 more bytes left out]"},
        {"cut never halves a character", "abc\xc3\xa9", 4, "abc [2 more bytes left out]"},
        {"cut never halves a three-byte character", "ab\xe2\x82\xac", 4, "ab [3 more bytes left out]"},
        {"cut never halves a four-byte character", "a\xf0\x9f\x98\x80", 4, "a [4 more bytes left out]"},
        {"escapes count as their source byte", std::string(10, '\n'), 3, "\\n\\n\\n [7 more bytes left out]"},
        {"empty", "", 256, ""},
    };
    for (const LogTextCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Util::LogSafeText(c.text, c.maxBytes), c.expected);
    }
}

TEST(LogSafeText, OneMegabyteArgumentBecomesOneShortLine)
{
    std::string argument;
    for (int i = 0; i < 1024 * 1024 / 8; ++i)
        argument += "\x1b[2J\r\n\x01";
    const std::string safe = Util::LogSafeText(argument);
    EXPECT_LE(safe.size(), 4 * Util::MaxLogTextBytes + 32); // "\x1b" stands for one byte
    EXPECT_EQ(safe.find_first_of(std::string("\x1b\r\n\x01", 4)), std::string::npos) << safe;
}
