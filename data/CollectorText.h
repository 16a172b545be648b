#pragma once

// Internal to data/: what the collectors share when they read files and tool output.

#include "common/LogManager.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace Data
{
// No line of the files and tools the collectors read comes near this length; a
// longer one is not theirs and is skipped unread.
constexpr std::size_t MaxLineLength = 4096;

// Blank as the "C" locale has it: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One warning when a spell of failure begins; the calls after it stay quiet
// until ReportEnd (or a plain reset of the flag) closes the spell.
inline void ReportOnce(std::atomic<bool>& logged, const std::string& text)
{
    if (!logged.exchange(true))
        OVIK_LOG(warning) << text;
}

// One line when a spell that ReportOnce opened is over.
inline void ReportEnd(std::atomic<bool>& logged, const std::string& text)
{
    if (logged.exchange(false))
        OVIK_LOG(info) << text;
}
} // namespace Data
