#include "util/TextSanitizer.h"

#include "util/CharacterClasses.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Util
{
namespace
{
bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

const char ReplacementCharacter[] = "\xEF\xBF\xBD";

// Whether a byte is one that the filters below keep as it is: printable ASCII
// (0x20-0x7F) but `except` (-1 for none).
bool IsPlainAscii(unsigned char byte, int except)
{
    return byte >= 0x20 && byte < 0x80 && byte != except;
}

// The end of the run of plain bytes (IsPlainAscii) from `from`. Script
// outputs are almost all such bytes, and checking them one at a time was most
// of what sending a big result cost: eight are checked at a step.
std::size_t PlainAsciiEnd(std::string_view text, std::size_t from, int except)
{
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const std::uint64_t spaces = ones * 0x20, excepts = ones * static_cast<unsigned char>(except);
    std::size_t at = from;
    for (; at + 8 <= text.size(); at += 8)
    {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        // A high bit; a byte below 0x20 (its borrow leaves the high bit set
        // where the byte had none); a byte equal to `except`.
        std::uint64_t unusual = (word | ((word - spaces) & ~word)) & highs;
        if (except >= 0)
            unusual |= ((word ^ excepts) - ones) & ~(word ^ excepts) & highs;
        if (unusual != 0)
            break;
    }
    while (at < text.size() && IsPlainAscii(static_cast<unsigned char>(text[at]), except))
        ++at;
    return at;
}

// Length of the valid UTF-8 sequence at the start of text and its code point
// in codePoint; 0 when the bytes there are not one.
std::size_t ValidSequence(std::string_view text, char32_t& codePoint)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
    {
        codePoint = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0)
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    else
        return 0;
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        if (!IsContinuation(byte(i)))
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

bool IsXmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the character reference ("&#65;", "&#x41;") at the start of text
// and its value in codePoint (capped past U+10FFFF); 0 when none starts there.
std::size_t CharacterReference(std::string_view text, char32_t& codePoint)
{
    if (text.size() < 4 || text[0] != '&' || text[1] != '#')
        return 0;
    const bool hex = text[2] == 'x';
    std::size_t end = hex ? 3 : 2;
    codePoint = 0;
    for (; end < text.size() && (hex ? IsHexDigit(text[end]) : IsDigit(text[end])); ++end)
    {
        const char c = text[end];
        const char32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        codePoint = std::min<char32_t>(codePoint * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (end == (hex ? 3u : 2u) || end >= text.size() || text[end] != ';')
        return 0;
    return end + 1;
}

bool IsEscapeParameter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ',';
}

// Length of the escape sequence at pos, 0 when none starts there. Every part after
// ESC "[" is optional, so the longest greedy reading is the match.
std::size_t EscapeSequenceLength(const std::string& text, std::size_t pos)
{
    const std::size_t size = text.size();
    if (text[pos] != '\x1b' || pos + 1 >= size || text[pos + 1] != '[')
        return 0;
    std::size_t end = pos + 2;
    std::size_t count = 0;
    while (end < size && count < 3 && IsEscapeParameter(text[end]))
        ++end, ++count;
    if (count > 0)
    {
        while (end + 1 < size && text[end] == ';' && IsDigit(text[end + 1]))
        {
            ++end;
            for (count = 0; end < size && count < 3 && IsDigit(text[end]); ++count)
                ++end;
        }
    }
    if (end < size && (text[end] == 'm' || text[end] == '|' || text[end] == 'K'))
        ++end;
    return end - pos;
}

// UTF-8 forms of the characters that become a plain space.
const char* const kUnicodeSpaces[] = {
    "\x09",         // tab
    "\xC2\xA0",     // no-break space
    "\xE1\x9A\x80", // ogham space mark
    "\xE1\xA0\x8E", // mongolian vowel separator
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", // en quad .. hair space
    "\xE2\x80\xAF",                                                                 // narrow no-break space
    "\xE2\x81\x9F", // medium mathematical space
    "\xE3\x80\x80", // ideographic space
};
} // namespace

std::string RemoveControlCharacters(const std::string& text)
{
    std::string result = text;
    RemoveControlCharactersInPlace(result);
    return result;
}

// Both filters below only drop bytes: each writes behind the place it reads.
void RemoveControlCharactersInPlace(std::string& text)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t plain = PlainAsciiEnd(text, i, -1);
        if (kept != i)
            std::copy(text.begin() + i, text.begin() + plain, text.begin() + kept);
        kept += plain - i;
        i = plain;
        if (i == text.size())
            break;
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = Utf8SequenceLength(byte);
        if (length >= 2)
        {
            // Only real continuation bytes belong to the character: a stray lead
            // byte (Latin-1 text, say) must not carry a control byte through.
            text[kept++] = text[i++];
            for (std::size_t k = 1; k < length && i < text.size(); ++k, ++i)
            {
                if (!IsContinuation(static_cast<unsigned char>(text[i])))
                    break;
                text[kept++] = text[i];
            }
            continue;
        }
        if (byte >= 0x20 || byte == '\t' || byte == '\n')
            text[kept++] = text[i];
        ++i;
    }
    text.resize(kept);
}

std::string RemoveAnsiEscapeSequences(const std::string& text)
{
    std::string result = text;
    RemoveAnsiEscapeSequencesInPlace(result);
    return result;
}

void RemoveAnsiEscapeSequencesInPlace(std::string& text)
{
    if (text.find('\x1b') == std::string::npos)
        return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = EscapeSequenceLength(text, i);
        if (length > 0)
        {
            i += length;
            continue;
        }
        text[kept++] = text[i++];
    }
    text.resize(kept);
}

std::string StripAnsiEscapes(const std::string& text)
{
    std::string result = text;
    StripAnsiEscapesInPlace(result);
    return result;
}

void StripAnsiEscapesInPlace(std::string& text)
{
    RemoveAnsiEscapeSequencesInPlace(text);
    RemoveControlCharactersInPlace(text);
}

std::string ReplaceUnicodeSpaces(const std::string& text)
{
    if (text.find_first_of("\x09\xC2\xE1\xE2\xE3") == std::string::npos)
        return text;
    // One pass is the same as one replacement per character: every sequence starts
    // with a lead byte that no other sequence carries after its start.
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const bool mayStart = byte == 0x09 || byte == 0xC2 || (byte >= 0xE1 && byte <= 0xE3);
        bool replaced = false;
        for (const char* space : kUnicodeSpaces)
        {
            if (!mayStart)
                break;
            const std::size_t length = std::char_traits<char>::length(space);
            if (text.compare(i, length, space) == 0)
            {
                result.push_back(' ');
                i += length;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            result.push_back(text[i++]);
    }
    return result;
}
std::string ToValidUtf8(const std::string& text)
{
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = 0; pos < text.size();)
    {
        char32_t codePoint = 0;
        const std::size_t length = ValidSequence(std::string_view(text).substr(pos), codePoint);
        if (length > 0)
        {
            pos += length;
            continue;
        }
        out.append(text, copied, pos - copied).append(ReplacementCharacter);
        copied = ++pos;
    }
    if (copied == 0)
        return text;
    return out.append(text, copied, std::string::npos);
}

bool ReplaceNonXmlCharacters(std::string_view text, std::string& out)
{
    std::size_t copied = 0;
    bool changed = false;
    for (std::size_t pos = 0; pos < text.size();)
    {
        pos = PlainAsciiEnd(text, pos, '&');
        if (pos == text.size())
            break;
        char32_t codePoint = 0;
        std::size_t length = 0;
        if (text[pos] == '&')
        {
            length = CharacterReference(text.substr(pos), codePoint);
            if (length == 0)
            {
                ++pos;
                continue;
            }
        }
        else
            length = ValidSequence(text.substr(pos), codePoint);
        if (length > 0 && IsXmlCharacter(codePoint))
        {
            pos += length;
            continue;
        }
        if (!changed)
            out.clear();
        changed = true;
        out.append(text.substr(copied, pos - copied)).append(ReplacementCharacter);
        // A bad byte is replaced alone: the next one may start a valid sequence.
        pos += length > 0 ? length : 1;
        copied = pos;
    }
    if (changed)
        out.append(text.substr(copied));
    return changed;
}
} // namespace Util
