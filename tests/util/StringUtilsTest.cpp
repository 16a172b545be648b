#include "util/StringUtils.h"

#include "tests/support/Sandbox.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono;
using Strings = std::vector<std::string>;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
system_clock::time_point Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return system_clock::from_time_t(timegm(&parts));
}
} // namespace

TEST(StringUtilsTest, ComparisonAndSearch)
{
    EXPECT_TRUE(Util::StartsWith("abc", ""));
    EXPECT_TRUE(Util::StartsWith("abc", "ab"));
    EXPECT_FALSE(Util::StartsWith("ab", "abc"));
    EXPECT_TRUE(Util::EndsWith("abc", ""));
    EXPECT_TRUE(Util::EndsWith("abc", "bc"));
    EXPECT_FALSE(Util::EndsWith("bc", "abc"));
    EXPECT_FALSE(Util::EndsWith("abc", "ab"));
    EXPECT_TRUE(Util::Contains("hello world", "o w"));
    EXPECT_FALSE(Util::Contains("hello", "world"));
    EXPECT_TRUE(Util::ContainsAnyOf("a;b", ",;"));
    EXPECT_FALSE(Util::ContainsAnyOf("ab", ",;"));
    EXPECT_FALSE(Util::ContainsAnyOf("", ",;"));
    EXPECT_FALSE(Util::ContainsAnyOf("ab", ""));
}

TEST(StringUtilsTest, SplitString)
{
    struct Case
    {
        std::string text;
        std::optional<std::size_t> maxParts;
        Strings expected;
    };
    const Case cases[] = {
        {"a,b,c", std::nullopt, {"a", "b", "c"}},
        {"a,b,c", 2, {"a", "b,c"}},
        {"a,b,c", 1, {"a,b,c"}},
        {"a,b,c", 0, {}},
        {"a,b,c", 10, {"a", "b", "c"}},
        {"a,b,", std::nullopt, {"a", "b", ""}},
        {"", std::nullopt, {""}},
        {",", std::nullopt, {"", ""}},
        {",,a", 2, {"", ",a"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::SplitString(c.text, ',', c.maxParts), c.expected) << '"' << c.text << '"';
}

TEST(StringUtilsTest, ParseLengthPrefixedList)
{
    struct Case
    {
        std::string text;
        std::optional<std::size_t> maxItems;
        Strings expected;
    };
    const Case cases[] = {
        {"1.a2.bc0.", std::nullopt, {"a", "bc", ""}},
        {"3.abc2.xy", std::nullopt, {"abc", "xy"}},
        {"3.abc9.xy", std::nullopt, {"abc"}},
        {"x.abc", std::nullopt, {}},
        {"2.ab", 0, {}},
        {"1.a1.b1.c", 2, {"a", "b"}},
        {"", std::nullopt, {}},
        // Stream-style reading of the length: blanks, "+", and garbage before the dot.
        {" +2.ab", std::nullopt, {"ab"}},
        {"2xyz.ab", std::nullopt, {"ab"}},
        // An item may hold dots and digits of its own.
        {"5.1.a.b2.cd", std::nullopt, {"1.a.b", "cd"}},
        // A later unreadable length discards what was parsed before.
        {"1.a-1.b", std::nullopt, {}},
        {"1.a.", std::nullopt, {}},
        // Trailing bytes without a dot: a number ends the list, anything else empties it.
        {"1.a7", std::nullopt, {"a"}},
        {"1.azz", std::nullopt, {}},
        // Lengths that cannot fit, or overflow while read, never reach past the text.
        {"18446744073709551615.a", std::nullopt, {}},
        {"99999999999999999999999.a", std::nullopt, {}},
        {"1.a18446744073709551614.bc", std::nullopt, {"a"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::ParseLengthPrefixedList(c.text, c.maxItems), c.expected) << '"' << c.text << '"';

    // A binary item with a NUL byte is taken by count, not by C-string length.
    EXPECT_THAT(Util::ParseLengthPrefixedList(std::string("3.a\0b1.c", 8)),
                ElementsAre(std::string("a\0b", 3), "c"));

    // Many small items and an oversized one parse in one pass.
    std::string many;
    for (int i = 0; i < 100000; ++i)
        many += "1.x";
    EXPECT_EQ(Util::ParseLengthPrefixedList(many).size(), 100000u);
    const std::string big(1 << 20, 'q');
    EXPECT_THAT(Util::ParseLengthPrefixedList(std::to_string(big.size()) + "." + big), ElementsAre(big));
}

TEST(StringUtilsTest, TrimAndCase)
{
    EXPECT_EQ(Util::Trim(" \t\r\n\v\f a b \n"), "a b");
    EXPECT_EQ(Util::Trim("   "), "");
    EXPECT_EQ(Util::Trim(""), "");
    // A no-break space is no white space in the "C" locale.
    EXPECT_EQ(Util::Trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
    EXPECT_EQ(Util::ToLower("AbC-Z\xC3\x89"), "abc-z\xC3\x89");
    EXPECT_EQ(Util::ToUpper("aBc-z\xC3\xA9"), "ABC-Z\xC3\xA9");
}

TEST(StringUtilsTest, Utf8Length)
{
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xC3\xB1"
         "b",
         3},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", 2},
        {"\x80"
         "abc",
         0},
        {"ab\xF8", 0},
        // A sequence cut off by the end still counts once.
        {"a\xE2\x82", 2},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Util::Utf8Length(text), expected) << testing::PrintToString(text);
}

TEST(StringUtilsTest, TruncateUtf8)
{
    const std::string an = "a\xC3\xB1";          // a, n with tilde
    const std::string euro = "x\xE2\x82\xAC";    // x, euro sign
    const std::string smile = "\xF0\x9F\x98\x80" // four-byte character
                              "z";
    struct Case
    {
        std::string text;
        std::size_t maxBytes;
        std::string expected;
    };
    const Case cases[] = {
        {an, 2, "a"},
        {an, 3, an},
        {an, 10, an},
        {an, 0, ""},
        {"abcdef", 3, "abc"},
        {euro, 2, "x"},
        {euro, 3, "x"},
        {euro, 4, euro},
        {smile, 1, ""},
        {smile, 3, ""},
        {smile, 4, "\xF0\x9F\x98\x80"},
        // Stray continuation bytes after an ASCII character are kept, not the character lost.
        {"a\x80\x80z", 3, "a\x80\x80"},
        // Only continuation bytes: no lead byte within reach.
        {std::string(10, '\x80'), 8, std::string(8, '\x80')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::TruncateUtf8(c.text, c.maxBytes), c.expected)
            << testing::PrintToString(c.text) << " to " << c.maxBytes;
}

TEST(StringUtilsTest, ParseNumbers)
{
    const std::pair<std::string, std::optional<int>> ints[] = {
        {" 42abc", 42},
        {"-17", -17},
        {"+5", 5},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"3000000000", std::nullopt},
        {"-2147483648", INT_MIN},
        {"2147483647", INT_MAX},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"0x10", 0},
    };
    for (const auto& [text, expected] : ints)
        EXPECT_EQ(Util::ParseInt(text), expected) << '"' << text << '"';

    const std::pair<std::string, std::optional<unsigned int>> uints[] = {
        {"-1", std::nullopt},
        {" 7 ", 7u},
        {"\t7\n", 7u},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+9", 9u},
        {"12ab", 12u},
        {"ab", std::nullopt},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {" -0", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : uints)
        EXPECT_EQ(Util::ParseUInt(text), expected) << '"' << text << '"';

    const std::pair<std::string, std::optional<std::uint64_t>> uint64s[] = {
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {" 4294967296 ", 4294967296ull},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"x1", std::nullopt},
    };
    for (const auto& [text, expected] : uint64s)
        EXPECT_EQ(Util::ParseUInt64(text), expected) << '"' << text << '"';

    EXPECT_EQ(Util::ParseDouble(" 1.5e3xyz"), 1500.0);
    EXPECT_EQ(Util::ParseDouble("-0.25"), -0.25);
    EXPECT_EQ(Util::ParseDouble("abc"), std::nullopt);
    EXPECT_EQ(Util::ParseDouble(""), std::nullopt);
    EXPECT_EQ(Util::ParseDouble("1e999"), std::nullopt);
    EXPECT_EQ(Util::ParseDouble(std::string(100000, '9')), std::nullopt);
}

TEST(StringUtilsTest, ParseBool)
{
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {"true", true},        {"TRUE", true},      {"False", false},   {"false", false},
        {"yes", std::nullopt}, {"1", std::nullopt}, {"", std::nullopt}, {" true", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Util::ParseBool(text), expected) << '"' << text << '"';
}

TEST(StringUtilsTest, FormatDouble)
{
    EXPECT_EQ(Util::FormatDouble(2, 3.14159), "3.14");
    EXPECT_EQ(Util::FormatDouble(2, 12.5), "12.50");
    EXPECT_EQ(Util::FormatDouble(0, 2.5), "2");
    EXPECT_EQ(Util::FormatDouble(-3, 2.25), "2");
    EXPECT_EQ(Util::FormatDouble(2, 1e20), "100000000000000000000.00");
}

TEST(StringUtilsTest, ParseJson)
{
    json_t* value = Util::ParseJson(R"({"a": [1, 2], "b": "x"})");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(value, "a")), 2u);
    EXPECT_STREQ(json_string_value(json_object_get(value, "b")), "x");
    json_decref(value);

    for (const std::string bad : {"", "{", "{\"a\":}", "[1,]", "nonsense"})
        EXPECT_EQ(Util::ParseJson(bad), nullptr) << bad;
    // A text that continues after its NUL byte is not cut short silently.
    EXPECT_EQ(Util::ParseJson(std::string("{}\0{", 4)), nullptr);
    // Deep nesting is refused instead of exhausting the stack.
    EXPECT_EQ(Util::ParseJson(std::string(1000000, '[')), nullptr);
}

TEST(StringUtilsTest, GenerateUuid)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
    {
        const std::string uuid = Util::GenerateUuid();
        ASSERT_EQ(uuid.size(), 36u);
        EXPECT_THAT(uuid, testing::MatchesRegex(
                              "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(StringUtilsTest, FormatTime)
{
    const auto time = Utc(2024, 3, 5, 7, 8, 9) + milliseconds(999);
    EXPECT_EQ(Util::FormatTime(time, "%Y-%m-%d %H:%M:%S"), "2024-03-05 07:08:09");
    EXPECT_EQ(Util::FormatTime(time, "%d.%m.%y"), "05.03.24");
    EXPECT_EQ(Util::FormatTime(time, ""), "");
    EXPECT_EQ(Util::FormatTime(time, "plain"), "plain");
    // Before the epoch, whole seconds are taken towards the past.
    EXPECT_EQ(Util::FormatTime(system_clock::time_point(milliseconds(-1)), "%Y-%m-%d %H:%M:%S"),
              "1969-12-31 23:59:59");
    // A long format does not get cut at some fixed buffer size.
    std::string longFormat;
    for (int i = 0; i < 5000; ++i)
        longFormat += "%Y";
    EXPECT_EQ(Util::FormatTime(time, longFormat).size(), 20000u);

    std::ostringstream out;
    out << time;
    EXPECT_EQ(out.str(), "2024-03-05 07:08:09");
}

TEST(StringUtilsTest, FormatTimeIsSafeAcrossThreads)
{
    const auto a = Utc(2001, 1, 1, 1, 1, 1);
    const auto b = Utc(2022, 12, 31, 23, 59, 58);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 20000; ++i)
                {
                    const bool first = (i + t) % 2 == 0;
                    const std::string text = Util::FormatTime(first ? a : b, "%F %T");
                    if (text != (first ? "2001-01-01 01:01:01" : "2022-12-31 23:59:58"))
                        ++wrong;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(StringUtilsTest, ParseDate)
{
    using Order = Util::DateOrder;
    struct Case
    {
        std::string text;
        Order order;
        std::optional<system_clock::time_point> expected;
    };
    const Case cases[] = {
        {"2024-02-30", Order::YearMonthDay, Utc(2024, 3, 1)},
        {"02/03/2024", Order::DayMonthYear, Utc(2024, 3, 2)},
        {"02/03/2024", Order::MonthDayYear, Utc(2024, 2, 3)},
        {"1.2.2023", Order::DayMonthYear, Utc(2023, 2, 1)},
        {"2023/12-31", Order::YearMonthDay, Utc(2023, 12, 31)},
        {"31.13.2023", Order::DayMonthYear, Utc(2024, 1, 31)},
        {"2024-02", Order::YearMonthDay, std::nullopt},
        {"", Order::YearMonthDay, std::nullopt},
        {"2024-002-01", Order::YearMonthDay, std::nullopt},
        {"12345-01-01", Order::YearMonthDay, std::nullopt},
        {"2024-01-01 ", Order::YearMonthDay, std::nullopt},
        {" 2024-01-01", Order::YearMonthDay, std::nullopt},
        {"2024-01-01x", Order::YearMonthDay, std::nullopt},
        {"2024_01_01", Order::YearMonthDay, std::nullopt},
        {"2024--01", Order::YearMonthDay, std::nullopt},
        {"a-b-c", Order::YearMonthDay, std::nullopt},
        {"2024-01-01", static_cast<Order>(7), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::ParseDate(c.text, c.order), c.expected) << '"' << c.text << '"';

    // Years are taken literally; those the clock cannot hold give empty, not a wrapped time.
    const Case outOfClock[] = {
        {"01-01-24", Order::DayMonthYear, std::nullopt},
        {"9999-12-31", Order::YearMonthDay, std::nullopt},
        {"1600/01/01", Order::YearMonthDay, std::nullopt},
        {"2262/01/01", Order::YearMonthDay, Utc(2262, 1, 1)},
        {"1700/01/01", Order::YearMonthDay, Utc(1700, 1, 1)},
    };
    for (const Case& c : outOfClock)
        EXPECT_EQ(Util::ParseDate(c.text, c.order), c.expected) << '"' << c.text << '"';
    EXPECT_FALSE(Util::ParseDate(std::string(1 << 20, '1'), Order::YearMonthDay));
}

TEST(StringUtilsTest, ResolvePath)
{
    EXPECT_EQ(Util::ResolvePath("/etc/x", "/var"), "/etc/x");
    EXPECT_EQ(Util::ResolvePath("x/y", "/var/ovik"), "/var/ovik/x/y");
    EXPECT_EQ(Util::ResolvePath("x", "/var/ovik/"), "/var/ovik/x");
    EXPECT_EQ(Util::ResolvePath("", "/var/ovik"), "/var/ovik");
}

TEST(StringUtilsTest, Shells)
{
    ::Test::TempDir root;
    std::filesystem::create_directories(root / "bin");
    EXPECT_EQ(Util::GetDefaultShell(root.Path()), "/bin/sh");
    EXPECT_EQ(Util::GetTerminalShell(root.Path()), "/bin/sh");

    ::Test::WriteAll(root / "bin/csh", "");
    EXPECT_EQ(Util::GetDefaultShell(root.Path()), "/bin/sh");
    EXPECT_EQ(Util::GetTerminalShell(root.Path()), "/bin/csh");

    ::Test::WriteAll(root / "bin/bash", "");
    EXPECT_EQ(Util::GetDefaultShell(root.Path()), "/bin/bash");
    EXPECT_EQ(Util::GetTerminalShell(root.Path()), "/bin/bash");
}

TEST(StringUtilsTest, BuildServiceUrl)
{
    const std::string domain = Util::GetServiceDomain();
    ASSERT_FALSE(domain.empty());
    const std::string tail = "." + domain + "/Tessaline.asmx";

    // "ab": 97 + 98 = 195, remainder 15.
    EXPECT_EQ(Util::BuildServiceUrl("ab", true), "https://ws15" + tail);
    EXPECT_EQ(Util::BuildServiceUrl("AB", true), "https://ws15" + tail);
    EXPECT_EQ(Util::BuildServiceUrl("ab", false), "http://ws15" + tail);
    EXPECT_EQ(Util::BuildServiceUrl("", false), "https://wsn" + tail);
    EXPECT_EQ(Util::BuildServiceUrl("", true), "https://wsn" + tail);

    const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    EXPECT_EQ(Util::BuildServiceUrl(id, true), Util::BuildServiceUrl(Util::ToLower(id), true));
    int sum = 0;
    for (char c : Util::ToLower(id))
        sum += c;
    EXPECT_EQ(Util::BuildServiceUrl(id, true), "https://ws" + std::to_string(sum % 20) + tail);
}
