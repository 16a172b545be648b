#pragma once

#include <string>
#include <string_view>

// Cleaning of script, terminal and system text before it travels inside XML.
// Byte-string functions; UTF-8 sequences are recognised by their lead bytes.
namespace Util
{
// Drops bytes below 0x20 except tab and line feed. Multi-byte UTF-8 sequences are
// copied whole; DEL and stray bytes from 0x80 up stay.
std::string RemoveControlCharacters(const std::string& text);
void RemoveControlCharactersInPlace(std::string& text);

// Drops terminal colour and cursor sequences: ESC "[", up to three digits, commas
// or capitals, any number of ";" and up to three digits, and an optional final
// "m", "|" or "K".
std::string RemoveAnsiEscapeSequences(const std::string& text);
void RemoveAnsiEscapeSequencesInPlace(std::string& text);

// What script and terminal output goes through: escape sequences first, then
// control characters.
std::string StripAnsiEscapes(const std::string& text);
// The same without a copy, for output of tens of MB.
void StripAnsiEscapesInPlace(std::string& text);

// Tab and the 17 exotic Unicode spaces (no-break, ogham, em, ideographic ...)
// each become one " ".
std::string ReplaceUnicodeSpaces(const std::string& text);

// The text with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a code point past U+10FFFF). Valid UTF-8 comes back unchanged.
std::string ToValidUtf8(const std::string& text);

// For a piece of an outgoing XML message: characters XML 1.0 does not allow
// (C0 controls other than tab, line feed and carriage return; U+FFFE, U+FFFF),
// raw or as character references such as "&#x1;", and bytes that are not part
// of a valid UTF-8 sequence each become U+FFFD. False, with out untouched, when
// the piece needs no change.
bool ReplaceNonXmlCharacters(std::string_view text, std::string& out);
} // namespace Util
