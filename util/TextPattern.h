#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2
{
class RE2;
}

namespace Util
{
// A regular expression over outside text (tool output, files under /proc and
// /etc). Matching takes time linear in the text and constant stack, so a long or
// hostile line cannot stall or crash a collector. Each byte is one character;
// the syntax is the usual Perl-like one without back references.
class TextPattern
{
  public:
    // Groups of one match: [0] the whole match, [n] group n ("" when it took no part).
    using Groups = std::vector<std::string>;

    // A pattern that does not compile matches nothing and logs once here.
    explicit TextPattern(const std::string& expression);
    ~TextPattern();
    TextPattern(const TextPattern&) = delete;
    TextPattern& operator=(const TextPattern&) = delete;

    bool IsValid() const;
    // Number of capturing groups; -1 for a pattern that did not compile.
    int GroupCount() const;

    // The first match anywhere in the text (a leading "^" anchors it at the start).
    std::optional<Groups> Search(std::string_view text) const;
    // A match of the whole text.
    std::optional<Groups> Match(std::string_view text) const;

  private:
    std::optional<Groups> Find(std::string_view text, bool whole) const;

    std::unique_ptr<re2::RE2> m_expression;
};
} // namespace Util
