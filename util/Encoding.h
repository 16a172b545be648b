#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Encodings, digests and the size texts of reports. No state, no logging; safe
// from any thread.
namespace Util
{
// Decodes standard or URL-safe Base64 (mixed is fine; padding optional) into out.
// False when the input holds anything else; out then keeps the bytes decoded
// before the bad character, which the token reader relies on.
bool Base64Decode(std::string& out, const std::string& input);

// Two lower-case hex digits per byte.
std::string HexEncode(const unsigned char* bytes, std::size_t length);

// Digests of the text's bytes as lower-case hex. Throw std::runtime_error when
// the crypto library refuses the digest (a FIPS-only build, for MD5).
std::string Md5Hex(const std::string& bytes);
std::string Sha256Hex(const std::string& bytes);

// The text rotated left by count modulo its length.
std::string RotateLeft(const std::string& text, std::size_t count);

// The smaller value as a percentage of the larger: 0 to 100, NaN for two zeros.
double CalculatePercentage(std::uint64_t first, std::uint64_t second);

// "999 B", "1.23 KB", "12.3 MB", "123 GB", "1000 TB": decimal units in steps of
// 1000. With threeSignificantDigits, counts below 100 of their unit get decimals.
std::string FormatByteSize(std::uint64_t bytes, bool threeSignificantDigits);

// The same text in one fixed unit.
std::string FormatBytes(std::uint64_t bytes, bool threeSignificantDigits);
std::string FormatKilobytes(std::uint64_t bytes, bool threeSignificantDigits);
std::string FormatMegabytes(std::uint64_t bytes, bool threeSignificantDigits);
std::string FormatGigabytes(std::uint64_t bytes, bool threeSignificantDigits);
std::string FormatTerabytes(std::uint64_t bytes, bool threeSignificantDigits);
} // namespace Util
