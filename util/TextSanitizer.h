#pragma once

#include <string>

// Cleaning of script, terminal and system text before it travels inside XML.
// Byte-string functions; UTF-8 sequences are recognised by their lead bytes.
namespace Util
{
// Drops bytes below 0x20 except tab and line feed. Multi-byte UTF-8 sequences are
// copied whole; DEL and stray bytes from 0x80 up stay.
std::string RemoveControlCharacters(const std::string& text);

// Drops terminal colour and cursor sequences: ESC "[", up to three digits, commas
// or capitals, any number of ";" and up to three digits, and an optional final
// "m", "|" or "K".
std::string RemoveAnsiEscapeSequences(const std::string& text);

// What script and terminal output goes through: escape sequences first, then
// control characters.
std::string StripAnsiEscapes(const std::string& text);

// Tab and the 17 exotic Unicode spaces (no-break, ogham, em, ideographic ...)
// each become one " ".
std::string ReplaceUnicodeSpaces(const std::string& text);
} // namespace Util
