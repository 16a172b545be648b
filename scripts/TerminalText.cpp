#include "scripts/TerminalText.h"

namespace
{
constexpr const char* Replacement = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the sequence that lead begins and the range its second byte
// must lie in; 0 for a byte that begins none.
std::size_t SequenceLength(unsigned char lead, unsigned char& low, unsigned char& high)
{
    low = 0x80;
    high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
        return 4;
    }
    return 0;
}

// How many bytes from position are well-formed so far (at most the sequence
// length); equal to the sequence length when the character is complete.
std::size_t WellFormedBytes(const std::string& text, std::size_t position, std::size_t& length)
{
    unsigned char low = 0, high = 0;
    length = SequenceLength(static_cast<unsigned char>(text[position]), low, high);
    if (length == 0)
        return 0;
    std::size_t count = 1;
    while (count < length && position + count < text.size())
    {
        const auto byte = static_cast<unsigned char>(text[position + count]);
        if (count == 1 ? (byte < low || byte > high) : !IsContinuation(byte))
            break;
        ++count;
    }
    return count;
}
} // namespace

void SplitUnfinishedUtf8(std::string& text, std::string& tail)
{
    tail.clear();
    // A sequence is at most four bytes: its lead is among the last three.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back)
    {
        const std::size_t position = text.size() - back;
        if (IsContinuation(static_cast<unsigned char>(text[position])))
            continue;
        std::size_t length = 0;
        const std::size_t formed = WellFormedBytes(text, position, length);
        if (length > back && formed == back)
        {
            tail = text.substr(position);
            text.resize(position);
        }
        return;
    }
}

std::string ValidUtf8(const std::string& text)
{
    std::string valid;
    valid.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size())
    {
        std::size_t length = 0;
        const std::size_t formed = WellFormedBytes(text, position, length);
        if (length != 0 && formed == length)
        {
            valid.append(text, position, length);
            position += length;
        }
        else
        {
            valid += Replacement;
            position += formed == 0 ? 1 : formed;
        }
    }
    return valid;
}

std::vector<std::string> SplitForReports(const std::string& text, std::size_t limit)
{
    std::vector<std::string> pieces;
    std::size_t position = 0;
    while (position < text.size())
    {
        std::size_t end = std::min(text.size(), position + std::max<std::size_t>(limit, 4));
        if (end < text.size())
            while (end > position + 1 && IsContinuation(static_cast<unsigned char>(text[end])))
                --end;
        pieces.push_back(text.substr(position, end - position));
        position = end;
    }
    return pieces;
}
