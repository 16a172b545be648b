#include "util/TextPattern.h"

#include "common/LogManager.h"

#include <re2/re2.h>

namespace Util
{
namespace
{
RE2::Options PatternOptions()
{
    RE2::Options options;
    // Tool output is not always UTF-8; byte-wise matching never rejects a line for it.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}
} // namespace

TextPattern::TextPattern(const std::string& expression)
    : m_expression(std::make_unique<re2::RE2>(expression, PatternOptions()))
{
    if (!m_expression->ok())
        OVIK_LOG(error) << "Failed to compile the pattern " << expression << ": " << m_expression->error();
}

TextPattern::~TextPattern() = default;

bool TextPattern::IsValid() const
{
    return m_expression->ok();
}

int TextPattern::GroupCount() const
{
    return m_expression->ok() ? m_expression->NumberOfCapturingGroups() : -1;
}

std::optional<TextPattern::Groups> TextPattern::Search(std::string_view text) const
{
    return Find(text, false);
}

std::optional<TextPattern::Groups> TextPattern::Match(std::string_view text) const
{
    return Find(text, true);
}

std::optional<TextPattern::Groups> TextPattern::Find(std::string_view text, bool whole) const
{
    if (!m_expression->ok())
        return std::nullopt;
    const int count = 1 + m_expression->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(count));
    const re2::StringPiece subject(text.data(), text.size());
    if (!m_expression->Match(subject, 0, subject.size(), whole ? RE2::ANCHOR_BOTH : RE2::UNANCHORED,
                             pieces.data(), count))
        return std::nullopt;
    Groups groups;
    groups.reserve(pieces.size());
    for (const auto& piece : pieces)
        groups.emplace_back(piece.data() == nullptr ? std::string()
                                                    : std::string(piece.data(), piece.size()));
    return groups;
}
} // namespace Util
