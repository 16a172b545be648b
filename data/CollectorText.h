#pragma once

// Internal to data/: what the collectors share when they read files and tool output.

#include "common/LogManager.h"
#include "util/CharacterClasses.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace Data
{
// No line of the files and tools the collectors read comes near this length; a
// longer one is not theirs and is skipped unread.
constexpr std::size_t MaxLineLength = 4096;

using Util::IsDigit;
using Util::IsSpace;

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
