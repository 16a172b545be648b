#include "scripts/AdHocExecution.h"

#include "scripts/ScriptOutputs.h"

#include <cstdlib>

namespace
{
constexpr std::uint64_t UnixEpochTicks = 621355968000000000ULL;
constexpr std::uint64_t TicksPerSecond = 10000000ULL;
} // namespace

const char* GetAdHocExecutionStateName(int state)
{
    switch (state)
    {
    case AdHocRunning:
        return "Running";
    case AdHocFailed:
        return "Failed";
    case AdHocSuccessful:
        return "Successful";
    case AdHocStopped:
        return "Stopped";
    default:
        return "unknown";
    }
}

std::int64_t AdHocTicksToUnixSeconds(const std::string& ticks)
{
    // The difference wraps for ticks before 1970, as the server's own
    // conversion does.
    const auto parsed = static_cast<std::uint64_t>(std::strtoll(ticks.c_str(), nullptr, 10));
    return static_cast<std::int64_t>((parsed - UnixEpochTicks) / TicksPerSecond);
}

const std::vector<AdHocScriptVariable>& AdHocVariables(const AdHocExecution& record)
{
    return record.sharedVariables ? *record.sharedVariables : record.variables;
}

std::optional<std::vector<std::string>> AdHocVariableValues(const AdHocExecution& record)
{
    std::size_t outputs = 0;
    for (const auto& variable : AdHocVariables(record))
        outputs += variable.isOutput ? 1 : 0;
    std::vector<std::string> values;
    if (outputs == 0)
        return values;
    if (!record.variableValues || record.variableValues->Dropped())
        return std::nullopt;
    bool whole = false;
    const std::string packed = record.variableValues->Read(&whole);
    if (!whole)
        return std::nullopt;
    std::size_t at = 0;
    while (values.size() < outputs)
    {
        const std::size_t colon = packed.find(':', at);
        if (colon == std::string::npos || colon == at || colon - at > 20)
            return std::nullopt;
        const unsigned long long size = std::strtoull(packed.c_str() + at, nullptr, 10);
        if (size > packed.size() - colon - 1)
            return std::nullopt;
        values.push_back(packed.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    if (at != packed.size())
        return std::nullopt;
    return values;
}
