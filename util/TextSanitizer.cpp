#include "util/TextSanitizer.h"

#include "util/StringUtils.h"

namespace Util
{
namespace
{
bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

bool IsEscapeParameter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ',';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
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
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = Utf8SequenceLength(byte);
        if (length >= 2)
        {
            // Only real continuation bytes belong to the character: a stray lead
            // byte (Latin-1 text, say) must not carry a control byte through.
            result.push_back(text[i++]);
            for (std::size_t k = 1; k < length && i < text.size(); ++k, ++i)
            {
                if (!IsContinuation(static_cast<unsigned char>(text[i])))
                    break;
                result.push_back(text[i]);
            }
            continue;
        }
        if (byte >= 0x20 || byte == '\t' || byte == '\n')
            result.push_back(text[i]);
        ++i;
    }
    return result;
}

std::string RemoveAnsiEscapeSequences(const std::string& text)
{
    if (text.find('\x1b') == std::string::npos)
        return text;
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = EscapeSequenceLength(text, i);
        if (length > 0)
        {
            i += length;
            continue;
        }
        result.push_back(text[i++]);
    }
    return result;
}

std::string StripAnsiEscapes(const std::string& text)
{
    return RemoveControlCharacters(RemoveAnsiEscapeSequences(text));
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
} // namespace Util
