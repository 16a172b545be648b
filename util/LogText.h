#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Util
{
// The longest piece of outside text that one log record carries by default.
constexpr std::size_t MaxLogTextBytes = 256;

// Outside text (a server's, a command argument, a file name) made fit for one
// log record: line breaks, tabs and other control characters, DEL, the C1
// controls, the Unicode line separators and bytes that are not UTF-8 are
// written as escapes ("\n", "\r", "\t", "\xHH", "\uHHHH"), so that the text can
// neither start a record of its own nor drive a terminal. Only the first
// maxBytes bytes of the text are kept (never half a character); a longer text
// ends with " [N more bytes left out]".
std::string LogSafeText(std::string_view text, std::size_t maxBytes = MaxLogTextBytes);
} // namespace Util
