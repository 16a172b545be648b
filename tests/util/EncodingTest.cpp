#include "util/Encoding.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

TEST(EncodingTest, Base64Decode)
{
    struct Case
    {
        std::string input;
        bool ok;
        std::string output; // also what is left in out after a failure
    };
    const Case cases[] = {
        {"TWFu", true, "Man"},
        {"TWE", true, "Ma"},
        {"TWE=", true, "Ma"},
        {"TQ", true, "M"},
        {"TQ==", true, "M"},
        {"", true, ""},
        {"TWFuTWFu", true, "ManMan"},
        // Padding ends a group, not the text.
        {"TQ==TWFu", true, "MMan"},
        {"T", false, ""},
        {"TWFuT", false, "Man"},
        {"TW*x", false, "M"},
        {"TQ=x", false, "M"},
        {"=QQQ", false, ""},
        {"T=QQ", false, ""},
        {"TWFu\n", false, "Man"},
        {"TW\nFu", false, "M"},
        {"TW Fu", false, "M"},
        {"TWF\xC3\xA9", false, "Ma"},
        {std::string("TW\0u", 4), false, "M"},
        // Standard and URL-safe alphabets, even mixed.
        {"-_-_", true, "\xfb\xff\xbf"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"+_-/", true, "\xfb\xff\xbf"},
        {"AAEC/w", true, std::string("\x00\x01\x02\xff", 4)},
    };
    for (const Case& c : cases)
    {
        std::string out = "left over";
        EXPECT_EQ(Util::Base64Decode(out, c.input), c.ok) << testing::PrintToString(c.input);
        EXPECT_EQ(out, c.output) << testing::PrintToString(c.input);
    }

    std::string a;
    std::string b;
    ASSERT_TRUE(Util::Base64Decode(a, "TW-_"));
    ASSERT_TRUE(Util::Base64Decode(b, "TW+/"));
    EXPECT_EQ(a, b);

    // Every byte value survives, in a text far larger than a token.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    std::string encoded;
    for (int i = 0; i < 4096; ++i)
        encoded += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
                   "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
                   "AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/"
                   "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
    std::string decoded;
    ASSERT_TRUE(Util::Base64Decode(decoded, encoded));
    ASSERT_EQ(decoded.size(), 256u * 4096);
    EXPECT_EQ(decoded.substr(0, 256), all);
    EXPECT_EQ(decoded.substr(decoded.size() - 256), all);
}

TEST(EncodingTest, HexEncode)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF, 0x10, 0x09};
    EXPECT_EQ(Util::HexEncode(bytes, 3), "00abff");
    EXPECT_EQ(Util::HexEncode(bytes, 5), "00abff1009");
    EXPECT_EQ(Util::HexEncode(bytes, 0), "");
    EXPECT_EQ(Util::HexEncode(nullptr, 0), "");
}

TEST(EncodingTest, Digests)
{
    struct Case
    {
        std::string input;
        std::string md5;
        std::string sha256;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
         "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Bytes after a NUL count.
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b",
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Util::Md5Hex(c.input), c.md5) << testing::PrintToString(c.input.substr(0, 16));
        EXPECT_EQ(Util::Sha256Hex(c.input), c.sha256) << testing::PrintToString(c.input.substr(0, 16));
    }
}

TEST(EncodingTest, RotateLeft)
{
    const std::pair<std::size_t, std::string> cases[] = {
        {0, "abcdef"}, {2, "cdefab"},
        {8, "cdefab"}, {6, "abcdef"},
        {5, "fabcde"}, {std::numeric_limits<std::size_t>::max(), "defabc"}, // 2^64 - 1 = 3 (mod 6)
    };
    for (const auto& [count, expected] : cases)
        EXPECT_EQ(Util::RotateLeft("abcdef", count), expected) << count;
    EXPECT_EQ(Util::RotateLeft("", 0), "");
    EXPECT_EQ(Util::RotateLeft("", 7), "");
}

TEST(EncodingTest, CalculatePercentage)
{
    EXPECT_DOUBLE_EQ(Util::CalculatePercentage(25, 100), 25.0);
    EXPECT_DOUBLE_EQ(Util::CalculatePercentage(100, 25), 25.0);
    EXPECT_DOUBLE_EQ(Util::CalculatePercentage(0, 50), 0.0);
    EXPECT_DOUBLE_EQ(Util::CalculatePercentage(50, 0), 0.0);
    EXPECT_DOUBLE_EQ(Util::CalculatePercentage(7, 7), 100.0);
    EXPECT_DOUBLE_EQ(Util::CalculatePercentage(UINT64_MAX, UINT64_MAX / 2), 50.0);
    EXPECT_TRUE(std::isnan(Util::CalculatePercentage(0, 0)));
}

TEST(EncodingTest, FormatByteSize)
{
    const std::pair<std::uint64_t, std::string> threeDigits[] = {
        {0, "0 B"},
        {1, "1 B"},
        {999, "999 B"},
        {1000, "1.00 KB"},
        {1234, "1.23 KB"},
        {9494, "9.49 KB"},
        {9996, "10.0 KB"},
        {12345, "12.3 KB"},
        {99499, "99.5 KB"},
        {99500, "100 KB"},
        {999499, "999 KB"},
        {999500, "1.00 MB"},
        {1500000, "1.50 MB"},
        {123456789, "123 MB"},
        {999499999, "999 MB"},
        {999500000, "1.00 GB"},
        {999499999999, "999 GB"},
        {999500000000, "1.00 TB"},
        {1000000000000, "1.00 TB"},
        {1000000000000000, "1000 TB"},
        {UINT64_MAX, "18446744 TB"},
    };
    for (const auto& [bytes, expected] : threeDigits)
        EXPECT_EQ(Util::FormatByteSize(bytes, true), expected) << bytes;

    const std::pair<std::uint64_t, std::string> whole[] = {
        {999, "999 B"}, {1234, "1 KB"}, {1500, "2 KB"}, {1500000, "2 MB"}, {999500, "1 MB"},
    };
    for (const auto& [bytes, expected] : whole)
        EXPECT_EQ(Util::FormatByteSize(bytes, false), expected) << bytes;
}

TEST(EncodingTest, UnitFormatters)
{
    EXPECT_EQ(Util::FormatBytes(123456, true), "123456 B");
    EXPECT_EQ(Util::FormatKilobytes(123456, true), "123 KB");
    EXPECT_EQ(Util::FormatMegabytes(2500000, true), "2.50 MB");
    EXPECT_EQ(Util::FormatGigabytes(5000000000000, true), "5000 GB");
    EXPECT_EQ(Util::FormatTerabytes(42000000000, true), "0.04 TB");
    EXPECT_EQ(Util::FormatTerabytes(42000000000, false), "0 TB");
    EXPECT_EQ(Util::FormatMegabytes(0, true), "0 MB");
}
