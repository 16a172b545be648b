#include "util/ValueProtection.h"

#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
const Util::ValueProtectionSettings Defaults;

bool IsLowerHex(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ValueProtection, RoundTripsAndHasTheProtectedShape)
{
    for (std::size_t length : {1u, 15u, 16u, 17u, 65535u})
    {
        SCOPED_TRACE(length);
        std::string plain(length, 'x');
        for (std::size_t i = 0; i < length; ++i)
            plain[i] = static_cast<char>('!' + i % 90);

        std::string protectedText;
        ASSERT_TRUE(Util::EncryptValue(protectedText, plain, "operator1", Defaults));
        std::size_t cipherBytes = 16 * (length / 16 + 1);
        EXPECT_EQ(protectedText.size(), 2 * cipherBytes + 32);
        EXPECT_TRUE(IsLowerHex(protectedText));
        EXPECT_EQ(protectedText.find(Util::DeriveValueMarker("operator1", Defaults)), 11u);
        EXPECT_TRUE(Util::HasProtectedValueShape(protectedText));

        std::string back;
        ASSERT_TRUE(Util::DecryptValue(back, protectedText, "operator1", Defaults));
        EXPECT_EQ(back, plain);
    }
}

// Stored passwords must stay readable by every later build: the derivation
// numbers, the vector and the layout are part of the file format.
TEST(ValueProtection, DefaultFormatIsStable)
{
    std::string protectedText;
    ASSERT_TRUE(Util::EncryptValue(protectedText, "s3cret-pass", "operator1", Defaults));
    // Computed independently with the openssl command line from the derivation steps.
    EXPECT_EQ(protectedText, "4b6328b0014277b4851f21f09f59000325bcd0d49e3d735dbf6d3364f1c9c9b6");
    std::string again;
    ASSERT_TRUE(Util::EncryptValue(again, "s3cret-pass", "operator1", Defaults));
    EXPECT_EQ(again, protectedText);
}

TEST(ValueProtection, RefusesWhatItCannotProtect)
{
    std::string out = "unchanged";
    EXPECT_FALSE(Util::EncryptValue(out, "", "operator1", Defaults));
    EXPECT_FALSE(Util::EncryptValue(out, "secret", "", Defaults));
    EXPECT_FALSE(Util::EncryptValue(out, std::string(65536, 'a'), "operator1", Defaults));
    EXPECT_EQ(out, "unchanged");
}

TEST(ValueProtection, KeyIgnoresCaseButMarkerDoesNot)
{
    EXPECT_EQ(Util::DeriveValueKey("Operator1", Defaults), Util::DeriveValueKey("operator1", Defaults));
    EXPECT_NE(Util::DeriveValueMarker("Operator1", Defaults), Util::DeriveValueMarker("operator1", Defaults));

    std::string protectedText;
    ASSERT_TRUE(Util::EncryptValue(protectedText, "secret", "Operator1", Defaults));
    EXPECT_FALSE(Util::IsEncryptedValue(protectedText, "operator1", Defaults));
    std::string out = "unchanged";
    EXPECT_FALSE(Util::DecryptValue(out, protectedText, "operator1", Defaults));
    EXPECT_EQ(out, "unchanged");
}

TEST(ValueProtection, DecodesUpperCaseHexAndStopsAtZeroByte)
{
    std::string plain("ab\0cd", 5);
    std::string protectedText;
    ASSERT_TRUE(Util::EncryptValue(protectedText, plain, "operator1", Defaults));
    std::string upper = protectedText;
    for (std::size_t i = 0; i < upper.size(); ++i)
    {
        if (i < 11 || i >= 43)
            upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    std::string back;
    ASSERT_TRUE(Util::DecryptValue(back, upper, "operator1", Defaults));
    EXPECT_EQ(back, "ab");
}

TEST(ValueProtection, RejectsDamagedTexts)
{
    std::string protectedText;
    ASSERT_TRUE(Util::EncryptValue(protectedText, "secret-value", "operator1", Defaults));
    std::string marker = Util::DeriveValueMarker("operator1", Defaults);

    std::string notHex = protectedText;
    notHex.back() = 'g';
    std::string shortBlock = protectedText.substr(0, protectedText.size() - 2);
    std::string markerOnly = protectedText.substr(0, 11) + marker;
    // A different last block decrypts to garbage whose padding byte is checked.
    std::string badPadding = protectedText;
    badPadding[badPadding.size() - 1] = badPadding.back() == '0' ? '1' : '0';
    std::string markerElsewhere = "0" + protectedText;

    for (const std::string& text : {notHex, shortBlock, markerOnly, markerElsewhere, std::string(), marker})
    {
        std::string out = "unchanged";
        EXPECT_FALSE(Util::DecryptValue(out, text, "operator1", Defaults)) << text;
        EXPECT_EQ(out, "unchanged");
    }
    // One bad padding byte out of 256 may pass by chance; this one does not.
    std::string out;
    bool decrypted = Util::DecryptValue(out, badPadding, "operator1", Defaults);
    EXPECT_TRUE(!decrypted || out != "secret-value");
}

TEST(ValueProtection, ProtectedShape)
{
    struct Case
    {
        std::string text;
        bool shaped;
    } cases[] = {
        {std::string(64, 'a'), true},
        {std::string(96, 'F'), true},
        {std::string(63, 'a'), false},
        {std::string(80, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {"plain-password", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::HasProtectedValueShape(c.text), c.shaped) << c.text;
}

TEST(ValueProtectionSettings, FileOverridesTheDefaults)
{
    ::Test::TempDir dir;
    std::string path = (dir / "protection.conf").string();
    ::Test::WriteAll(
        path, "# site values\niv = 0123456789abcdef\nkey.addend1=1\nkey.rotation1 = 2\nkey.rotation2=3\n"
              "key.addend2=4\nkey.rotation3=5\nmarker.addend1=6\nmarker.rotation1=7\nmarker.rotation2=8\n"
              "marker.addend2=9\nmarker.rotation3=10\n");
    ::chmod(path.c_str(), 0600);

    auto settings = Util::LoadValueProtectionSettings(path);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->InitialisationVector, "0123456789abcdef");
    EXPECT_EQ(settings->Key.ThirdRotation, 5u);
    EXPECT_EQ(settings->Marker.FirstAddend, 6u);

    std::string withDefaults;
    std::string withSite;
    ASSERT_TRUE(Util::EncryptValue(withDefaults, "secret", "operator1", Defaults));
    ASSERT_TRUE(Util::EncryptValue(withSite, "secret", "operator1", *settings));
    EXPECT_NE(withDefaults, withSite);
    std::string back;
    EXPECT_FALSE(Util::DecryptValue(back, withSite, "operator1", Defaults));
    ASSERT_TRUE(Util::DecryptValue(back, withSite, "operator1", *settings));
    EXPECT_EQ(back, "secret");
}

TEST(ValueProtectionSettings, UnsafeOrMalformedFilesAreIgnored)
{
    ::Test::TempDir dir;
    struct Case
    {
        const char* content;
        mode_t mode;
    } cases[] = {
        {"iv = 0123456789abcdef\n", 0644}, {"iv = 0123456789abcdef\n", 0660}, {"iv = short\n", 0600},
        {"key.addend1 = -3\n", 0600},      {"key.addend9 = 3\n", 0600},       {"iv 0123456789abcdef\n", 0600},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.content);
        std::string path = (dir / "protection.conf").string();
        ::Test::WriteAll(path, c.content);
        ::chmod(path.c_str(), c.mode);
        ::Test::LogCapture capture;
        EXPECT_FALSE(Util::LoadValueProtectionSettings(path));
        EXPECT_EQ(capture.Messages(boost::log::trivial::error).size(), 1u);
    }
    ::Test::LogCapture capture;
    EXPECT_FALSE(Util::LoadValueProtectionSettings((dir / "missing.conf").string()));
    EXPECT_TRUE(capture.Lines().empty());
}
} // namespace
