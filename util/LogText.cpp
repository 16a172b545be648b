#include "util/LogText.h"

#include <algorithm>
#include <cstdint>

namespace Util
{
namespace
{
const char HexDigits[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += HexDigits[byte >> 4];
    out += HexDigits[byte & 0x0f];
}

void AppendCodePointEscape(std::string& out, std::uint32_t codePoint)
{
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HexDigits[(codePoint >> shift) & 0x0f];
}

// The length of the well-formed UTF-8 sequence at text[at] and its code point;
// 0 when the bytes there are not one.
std::size_t Utf8Sequence(std::string_view text, std::size_t at, std::uint32_t& codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    std::uint32_t minimum;
    if (lead >= 0xc2 && lead <= 0xdf)
    {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1f;
    }
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0f;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    }
    else
        return 0;
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3f);
    }
    if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
        return 0;
    return length;
}
} // namespace

std::string LogSafeText(std::string_view text, std::size_t maxBytes)
{
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 16);
    std::size_t at = 0;
    while (at < text.size())
    {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80)
        {
            if (at + 1 > maxBytes)
                break;
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7f)
                AppendByteEscape(out, c);
            else
                out += static_cast<char>(c);
            ++at;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = Utf8Sequence(text, at, codePoint);
        if (length == 0)
        {
            if (at + 1 > maxBytes)
                break;
            AppendByteEscape(out, c);
            ++at;
            continue;
        }
        if (at + length > maxBytes)
            break;
        // C1 controls (a terminal may read U+009B as the start of a command)
        // and the separators that some viewers break lines at.
        if (codePoint <= 0x9f || codePoint == 0x2028 || codePoint == 0x2029)
            AppendCodePointEscape(out, codePoint);
        else
            out.append(text.substr(at, length));
        at += length;
    }
    if (at < text.size())
        out += " [" + std::to_string(text.size() - at) + " more bytes left out]";
    return out;
}
} // namespace Util
