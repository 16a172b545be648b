#include "util/StringUtils.h"

#include "util/CharacterClasses.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <jansson.h>
#include <system_error>
#include <uuid/uuid.h>

#ifndef OVIK_SERVICE_DOMAIN
#define OVIK_SERVICE_DOMAIN "service.ovik.invalid"
#endif

namespace Util
{
namespace
{
// Reads an unsigned decimal number from [begin, end) the way a stream does:
// blanks skipped, an optional "+", digits up to the first non-digit. Overflow
// reads as no number.
std::optional<std::size_t> ReadLength(const char* begin, const char* end)
{
    const char* p = begin;
    while (p != end && IsSpace(*p))
        ++p;
    if (p != end && *p == '+')
        ++p;
    if (p == end || !IsDigit(*p))
        return std::nullopt;
    std::size_t value = 0;
    for (; p != end && IsDigit(*p); ++p)
    {
        const std::size_t digit = static_cast<std::size_t>(*p - '0');
        if (value > (SIZE_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// One to maxDigits ASCII digits starting at pos; advances pos past them.
std::optional<int> ReadDigits(const std::string& text, std::size_t& pos, std::size_t maxDigits)
{
    std::size_t count = 0;
    int value = 0;
    while (pos < text.size() && IsDigit(text[pos]) && count < maxDigits)
    {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    return value;
}

bool IsDateSeparator(char c)
{
    return c == '/' || c == '.' || c == '-';
}

bool PathExists(const std::filesystem::path& root, const char* path)
{
    std::error_code error;
    const std::filesystem::path full = root.empty() ? std::filesystem::path(path) : root / (path + 1);
    return std::filesystem::exists(full, error);
}
} // namespace

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool ContainsAnyOf(const std::string& text, const std::string& characters)
{
    return !text.empty() && text.find_first_of(characters) != std::string::npos;
}

std::vector<std::string> SplitString(const std::string& text, char delimiter,
                                     std::optional<std::size_t> maxParts)
{
    std::vector<std::string> parts;
    if (maxParts && *maxParts == 0)
        return parts;
    std::size_t start = 0;
    for (;;)
    {
        if (maxParts && parts.size() + 1 == *maxParts)
        {
            parts.push_back(text.substr(start));
            break;
        }
        const std::size_t pos = text.find(delimiter, start);
        if (pos == std::string::npos)
        {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return parts;
}

std::vector<std::string> ParseLengthPrefixedList(const std::string& text, std::optional<std::size_t> maxItems)
{
    std::vector<std::string> items;
    const char* data = text.data();
    std::size_t pos = 0;
    while (pos < text.size())
    {
        if (maxItems && items.size() >= *maxItems)
            break;
        const std::size_t dot = text.find('.', pos);
        const std::size_t numberEnd = dot == std::string::npos ? text.size() : dot;
        const std::optional<std::size_t> length = ReadLength(data + pos, data + numberEnd);
        if (!length)
            return {};
        // A trailing length without its "." announces an item that never came.
        if (dot == std::string::npos)
            break;
        const std::size_t start = dot + 1;
        if (*length > text.size() - start)
            break;
        items.push_back(text.substr(start, *length));
        pos = start + *length;
    }
    return items;
}

std::string Trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin]))
        ++begin;
    while (end > begin && IsSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string ToLower(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

std::string ToUpper(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return result;
}

std::size_t Utf8SequenceLength(unsigned char byte)
{
    if (byte < 0x80)
        return 1;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    if ((byte & 0xF8) == 0xF0)
        return 4;
    return 0;
}

std::size_t Utf8Length(const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
    {
        const std::size_t length = Utf8SequenceLength(static_cast<unsigned char>(text[i]));
        if (length == 0)
            return 0;
        i += length;
    }
    return count;
}

std::string TruncateUtf8(const std::string& text, std::size_t maxBytes)
{
    return text.substr(0, TruncatedUtf8Size(text, maxBytes));
}

std::size_t TruncatedUtf8Size(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text.size();
    const std::size_t size = maxBytes;
    if (size == 0 || static_cast<unsigned char>(text[size - 1]) < 0x80)
        return size;
    const std::size_t limit = std::min<std::size_t>(6, size);
    for (std::size_t distance = 1; distance <= limit; ++distance)
    {
        const std::size_t length = Utf8SequenceLength(static_cast<unsigned char>(text[size - distance]));
        // An ASCII byte ends the search: there is no multi-byte character to split,
        // only stray bytes, and dropping the ASCII character would lose good text.
        if (length == 1)
            return size;
        if (length == 0)
            continue;
        return length != distance ? size - distance : size;
    }
    return size;
}

std::optional<int> ParseInt(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<double> ParseDouble(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    return value;
}

std::optional<unsigned int> ParseUInt(const std::string& text)
{
    const std::optional<std::uint64_t> value = ParseUInt64(text);
    if (!value || *value > UINT_MAX)
        return std::nullopt;
    return static_cast<unsigned int>(*value);
}

std::optional<std::uint64_t> ParseUInt64(const std::string& text)
{
    const std::string trimmed = Trim(text);
    if (trimmed.empty() || trimmed[0] == '-')
        return std::nullopt;
    const char* begin = trimmed.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<bool> ParseBool(const std::string& text)
{
    const std::string lower = ToLower(text);
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    return std::nullopt;
}

std::string FormatDouble(int precision, double value)
{
    // Beyond this no double has more digits to show; it also bounds the buffer.
    precision = std::clamp(precision, 0, 400);
    const int size = std::snprintf(nullptr, 0, "%.*f", precision, value);
    if (size <= 0)
        return {};
    std::string result(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(result.data(), result.size(), "%.*f", precision, value);
    result.resize(static_cast<std::size_t>(size));
    return result;
}

json_t* ParseJson(const std::string& text)
{
    json_error_t error;
    return json_loadb(text.data(), text.size(), 0, &error);
}

std::string GenerateUuid()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

std::string FormatTime(std::chrono::system_clock::time_point time, const std::string& format)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (format.empty() || gmtime_r(&when, &parts) == nullptr)
        return {};
    // strftime returns 0 both for "buffer too small" and for an empty result; a
    // trailing blank tells the two apart.
    const std::string pattern = format + ' ';
    std::string buffer;
    for (std::size_t size = 64 + pattern.size() * 4; size <= (std::size_t{1} << 24); size *= 2)
    {
        buffer.resize(size);
        const std::size_t written = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &parts);
        if (written > 0)
        {
            buffer.resize(written - 1);
            return buffer;
        }
    }
    return {};
}

std::optional<std::chrono::system_clock::time_point> ParseDate(const std::string& text, DateOrder order)
{
    std::size_t pos = 0;
    const std::optional<int> first = ReadDigits(text, pos, 4);
    if (!first || pos >= text.size() || !IsDateSeparator(text[pos++]))
        return std::nullopt;
    const std::optional<int> second = ReadDigits(text, pos, 2);
    if (!second || pos >= text.size() || !IsDateSeparator(text[pos++]))
        return std::nullopt;
    const std::optional<int> third = ReadDigits(text, pos, 4);
    if (!third || pos != text.size())
        return std::nullopt;

    int day = 0;
    int month = 0;
    int year = 0;
    switch (order)
    {
    case DateOrder::DayMonthYear:
        day = *first, month = *second, year = *third;
        break;
    case DateOrder::MonthDayYear:
        month = *first, day = *second, year = *third;
        break;
    case DateOrder::YearMonthDay:
        year = *first, month = *second, day = *third;
        break;
    default:
        return std::nullopt;
    }

    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    const std::time_t when = timegm(&parts);
    // Midnight is never one second before an epoch boundary, so -1 is an error.
    if (when == static_cast<std::time_t>(-1))
        return std::nullopt;
    // The clock counts nanoseconds in 64 bits (about the years 1678 to 2262);
    // a day outside that would wrap around to some unrelated time.
    using Clock = std::chrono::system_clock;
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    if (when > limit || when < -limit)
        return std::nullopt;
    return Clock::from_time_t(when);
}

std::string ResolvePath(const std::string& path, const std::string& base)
{
    if (!path.empty() && path[0] == '/')
        return path;
    if (path.empty())
        return base;
    return (std::filesystem::path(base) / path).string();
}

std::string GetDefaultShell(const std::filesystem::path& root)
{
    return PathExists(root, "/bin/bash") ? "/bin/bash" : "/bin/sh";
}

std::string GetTerminalShell(const std::filesystem::path& root)
{
    for (const char* shell : {"/bin/bash", "/bin/csh"})
        if (PathExists(root, shell))
            return shell;
    return "/bin/sh";
}

const std::string& GetServiceDomain()
{
    static const std::string domain = OVIK_SERVICE_DOMAIN;
    return domain;
}

std::string BuildServiceUrl(const std::string& id, bool secure)
{
    if (id.empty())
        return "https://wsn." + GetServiceDomain() + "/Tessaline.asmx";
    long sum = 0;
    for (char c : ToLower(id))
        sum += static_cast<signed char>(c);
    return std::string(secure ? "https" : "http") + "://ws" + std::to_string(sum % 20) + "." +
           GetServiceDomain() + "/Tessaline.asmx";
}

std::ostream& operator<<(std::ostream& out, std::chrono::system_clock::time_point time)
{
    return out << FormatTime(time, "%Y-%m-%d %H:%M:%S");
}
} // namespace Util
