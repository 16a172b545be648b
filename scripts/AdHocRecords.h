#pragma once

// What the parts of the ad-hoc runner (the runner, its store, its sender and
// its outbox rows) share about one execution's record. Internal to them.

#include "scripts/AdHocExecution.h"
#include "scripts/ScriptOutputs.h"
#include "util/LogText.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace AdHocRecords
{
inline std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string Describe(const AdHocExecution& record)
{
    return "(uuid=" + Util::LogSafeText(record.uuid) +
           ", executionId=" + Util::LogSafeText(record.executionId) + ")";
}

// Per-variable log lines of one execution; a server that sends thousands of
// variables gets a count for the rest.
inline constexpr std::size_t MaxLoggedVariables = 20;

// The names of the output variables that go without a value, for a warning.
inline std::string LostNames(const std::vector<AdHocScriptVariable>& variables, bool allOutputs)
{
    std::string names;
    std::size_t count = 0;
    for (const auto& variable : variables)
    {
        if (!variable.isOutput || !(allOutputs || variable.lost))
            continue;
        if (++count <= MaxLoggedVariables)
            names.append(count > 1 ? ", " : "").append(Util::LogSafeText(variable.name));
    }
    if (count > MaxLoggedVariables)
        names.append(" and ").append(std::to_string(count - MaxLoggedVariables)).append(" more");
    return names;
}

// A record of one execution that has not run.
inline AdHocExecution NewRecord(const std::string& accountId, const std::string& executionId,
                                const std::string& startTicks, const std::string& uuid)
{
    AdHocExecution record;
    record.uuid = uuid;
    record.startTime = AdHocTicksToUnixSeconds(startTicks);
    record.accountId = accountId;
    record.executionId = executionId;
    return record;
}

inline std::size_t OutputSize(const AdHocExecution& record)
{
    return record.outputFile ? record.outputFile->Size() : record.output.size();
}

// One result of one execution: a running one asked for by the server and its
// end are two.
inline bool SameResult(const AdHocExecution& one, const AdHocExecution& other)
{
    return one == other && one.state == other.state;
}

inline bool Holds(const std::list<AdHocExecution>& queue, const AdHocExecution& record)
{
    return std::any_of(queue.begin(), queue.end(),
                       [&](const AdHocExecution& entry) { return SameResult(entry, record); });
}

// The values of the output variables, each with its length before it.
inline std::string PackValues(const std::vector<AdHocScriptVariable>& variables)
{
    std::size_t size = 0;
    for (const auto& variable : variables)
        if (variable.isOutput)
            size += 21 + variable.value.size();
    std::string packed;
    packed.reserve(size);
    for (const auto& variable : variables)
        if (variable.isOutput)
            packed.append(std::to_string(variable.value.size())).append(1, ':').append(variable.value);
    return packed;
}

} // namespace AdHocRecords
