#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct json_t;

// Text helpers shared by the whole agent. Text is a byte string; case and white
// space follow the "C" locale byte by byte. Nothing here keeps state or throws
// (apart from allocation failures); parsers answer bad input with an empty result.
namespace Util
{
// Field order of the three numbers that ParseDate reads.
enum class DateOrder
{
    DayMonthYear = 0,
    MonthDayYear = 1,
    YearMonthDay = 2,
};

// Comparison and search. An empty prefix or suffix always matches.
bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);
bool Contains(const std::string& text, const std::string& part);
// Whether any byte of text occurs among the bytes of characters.
bool ContainsAnyOf(const std::string& text, const std::string& characters);

// Every delimiter splits, empty parts included ("" gives one empty part). With
// maxParts the list holds at most that many parts and the last part keeps the
// rest of the text; maxParts 0 gives an empty list.
std::vector<std::string> SplitString(const std::string& text, char delimiter,
                                     std::optional<std::size_t> maxParts = std::nullopt);

// The server's packed argument lists: each item is its byte length in decimal,
// a "." and the item ("1.a2.bc0." is a, bc and ""). A length that cannot be read
// makes the whole list empty; an item cut off by the end of the text is dropped.
std::vector<std::string> ParseLengthPrefixedList(const std::string& text,
                                                 std::optional<std::size_t> maxItems = std::nullopt);

std::string Trim(const std::string& text);
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);

// Length of the UTF-8 sequence that a byte starts: 1 for ASCII, 2 to 4 for the
// three lead forms, 0 for a continuation byte or 11111xxx. The bytes after a lead
// byte are not examined.
std::size_t Utf8SequenceLength(unsigned char byte);
// Characters counted by UTF-8 lead bytes; 0 when a byte in a lead position is
// not a lead byte.
std::size_t Utf8Length(const std::string& text);
// At most maxBytes bytes of text, never ending inside a multi-byte character.
std::string TruncateUtf8(const std::string& text, std::size_t maxBytes);
// The size TruncateUtf8 cuts the text to, for a caller that cuts in place.
std::size_t TruncatedUtf8Size(std::string_view text, std::size_t maxBytes);

// Tolerant number parsing: leading blanks, sign and trailing garbage as std::stoi
// and friends accept them; no digits or a value out of range gives empty.
std::optional<int> ParseInt(const std::string& text);
std::optional<double> ParseDouble(const std::string& text);
// Trimmed; a leading "-" or a value above 4294967295 gives empty.
std::optional<unsigned int> ParseUInt(const std::string& text);
std::optional<std::uint64_t> ParseUInt64(const std::string& text);
// "true" or "false" in any case.
std::optional<bool> ParseBool(const std::string& text);
// Fixed notation with that many decimals.
std::string FormatDouble(int precision, double value);

// The parsed JSON value (owned by the caller, release with json_decref), or null
// when the text is not valid JSON.
json_t* ParseJson(const std::string& text);

// A new random identifier: 36 upper-case characters, 8-4-4-4-12.
std::string GenerateUuid();

// The time in whole seconds, broken down in UTC and written with a strftime
// format. Safe from any thread. Empty when the time cannot be broken down.
std::string FormatTime(std::chrono::system_clock::time_point time, const std::string& format);

// "d/m/y", "m.d.y", "y-m-d" and the like, as midnight UTC of that day. Values are
// taken as they stand: day 30 of February rolls over into March.
std::optional<std::chrono::system_clock::time_point> ParseDate(const std::string& text, DateOrder order);

// path when absolute, otherwise base joined with path.
std::string ResolvePath(const std::string& path, const std::string& base);

// "/bin/bash" when it exists, else "/bin/sh". With a root, existence is checked
// below that folder, but the answer is the path as the system sees it.
std::string GetDefaultShell(const std::filesystem::path& root = {});
// The first existing of "/bin/bash" and "/bin/csh", else "/bin/sh".
std::string GetTerminalShell(const std::filesystem::path& root = {});

// The host-name suffix of the management service, fixed at build time.
const std::string& GetServiceDomain();
// Default address of the management server's web service for an account id.
std::string BuildServiceUrl(const std::string& id, bool secure);

// Writes FormatTime(time, "%Y-%m-%d %H:%M:%S"). Code outside Util brings it in
// with `using Util::operator<<;`.
std::ostream& operator<<(std::ostream& out, std::chrono::system_clock::time_point time);
} // namespace Util

using Util::operator<<;
