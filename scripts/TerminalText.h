#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The shell's bytes as the server can take them: reports travel as XML text,
// so they must be whole UTF-8, and no report may pass the size limit.

// Moves an unfinished UTF-8 sequence at the end of text (at most three bytes
// that a later read may complete) into tail.
void SplitUnfinishedUtf8(std::string& text, std::string& tail);

// text with every byte that does not begin a complete, well-formed UTF-8
// sequence replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

// text cut into pieces of at most limit bytes, never inside a character.
std::vector<std::string> SplitForReports(const std::string& text, std::size_t limit);
