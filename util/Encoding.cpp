#include "util/Encoding.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <openssl/evp.h>
#include <stdexcept>

namespace Util
{
namespace
{
constexpr unsigned char kInvalid = 0xFF;

// Both RFC 4648 alphabets: "+" and "-" are 62, "/" and "_" are 63.
constexpr std::array<unsigned char, 256> MakeBase64Table()
{
    std::array<unsigned char, 256> table{};
    for (auto& value : table)
        value = kInvalid;
    for (int i = 0; i < 26; ++i)
    {
        table['A' + i] = static_cast<unsigned char>(i);
        table['a' + i] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<unsigned char>(52 + i);
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    return table;
}

constexpr std::array<unsigned char, 256> kBase64 = MakeBase64Table();

std::string DigestHex(const EVP_MD* type, const std::string& bytes, const char* name)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (type == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &length, type, nullptr) != 1)
        throw std::runtime_error(std::string("Failed to compute ") + name + " digest");
    return HexEncode(digest, length);
}

std::string FormatUnit(std::uint64_t bytes, bool threeSignificantDigits, std::uint64_t divisor,
                       const char* unit)
{
    const double exact = static_cast<double>(bytes) / static_cast<double>(divisor);
    const std::uint64_t count = divisor == 1 ? bytes : static_cast<std::uint64_t>(std::round(exact));
    char number[64];
    if (threeSignificantDigits && count <= 99 && bytes > 999)
    {
        // Below one of the unit there is no logarithm to take; two decimals still
        // show something.
        const int decimals = count == 0 ? 2 : 2 - static_cast<int>(std::floor(std::log10(count)));
        std::snprintf(number, sizeof number, "%.*f", decimals, exact);
    }
    else
    {
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(count));
    }
    return std::string(number) + " " + unit;
}
} // namespace

bool Base64Decode(std::string& out, const std::string& input)
{
    out.clear();
    out.reserve((input.size() + 3) / 4 * 3);
    const std::size_t size = input.size();
    const auto value = [&input](std::size_t pos) { return kBase64[static_cast<unsigned char>(input[pos])]; };

    for (std::size_t pos = 0; pos < size; pos += 4)
    {
        if (pos + 1 >= size)
            return false;
        const unsigned char v0 = value(pos);
        const unsigned char v1 = value(pos + 1);
        if (v0 == kInvalid || v1 == kInvalid)
            return false;
        out.push_back(static_cast<char>((v0 << 2) | (v1 >> 4)));

        unsigned char v2 = kInvalid;
        bool padded = true;
        if (pos + 2 < size && input[pos + 2] != '=')
        {
            v2 = value(pos + 2);
            if (v2 == kInvalid)
                return false;
            padded = false;
            out.push_back(static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2)));
        }

        if (pos + 3 < size && input[pos + 3] != '=')
        {
            const unsigned char v3 = value(pos + 3);
            if (v3 == kInvalid || padded)
                return false;
            out.push_back(static_cast<char>(((v2 & 0x03) << 6) | v3));
        }
    }
    return true;
}

std::string HexEncode(const unsigned char* bytes, std::size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i)
    {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string Md5Hex(const std::string& bytes)
{
    return DigestHex(EVP_md5(), bytes, "MD5");
}

std::string Sha256Hex(const std::string& bytes)
{
    return DigestHex(EVP_sha256(), bytes, "SHA-256");
}

std::string RotateLeft(const std::string& text, std::size_t count)
{
    if (text.empty())
        return text;
    const std::size_t start = count % text.size();
    return text.substr(start) + text.substr(0, start);
}

double CalculatePercentage(std::uint64_t first, std::uint64_t second)
{
    const double a = static_cast<double>(first);
    const double b = static_cast<double>(second);
    return a < b ? a * 100 / b : b * 100 / a;
}

std::string FormatByteSize(std::uint64_t bytes, bool threeSignificantDigits)
{
    // A count moves to the next unit once it would round to 1000 of the current one.
    if (bytes < 1000)
        return FormatBytes(bytes, threeSignificantDigits);
    if (bytes < 999'500)
        return FormatKilobytes(bytes, threeSignificantDigits);
    if (bytes < 999'500'000)
        return FormatMegabytes(bytes, threeSignificantDigits);
    if (bytes < 999'500'000'000)
        return FormatGigabytes(bytes, threeSignificantDigits);
    return FormatTerabytes(bytes, threeSignificantDigits);
}

std::string FormatBytes(std::uint64_t bytes, bool threeSignificantDigits)
{
    return FormatUnit(bytes, threeSignificantDigits, 1, "B");
}

std::string FormatKilobytes(std::uint64_t bytes, bool threeSignificantDigits)
{
    return FormatUnit(bytes, threeSignificantDigits, 1'000, "KB");
}

std::string FormatMegabytes(std::uint64_t bytes, bool threeSignificantDigits)
{
    return FormatUnit(bytes, threeSignificantDigits, 1'000'000, "MB");
}

std::string FormatGigabytes(std::uint64_t bytes, bool threeSignificantDigits)
{
    return FormatUnit(bytes, threeSignificantDigits, 1'000'000'000, "GB");
}

std::string FormatTerabytes(std::uint64_t bytes, bool threeSignificantDigits)
{
    return FormatUnit(bytes, threeSignificantDigits, 1'000'000'000'000, "TB");
}
} // namespace Util
