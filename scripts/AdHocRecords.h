#pragma once

// What the parts of the ad-hoc runner (the runner, its store, its sender and
// its kept results) share about one execution's record. Internal to them.

#include "scripts/AutomationAdHoc.h"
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

inline std::string Describe(const AutomationAdHoc::AdHocExecution& record)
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

// Splits what the shell prints: the script's own output goes to the capture,
// the environment listing after it is held here, whole or not at all. So a

inline std::list<AutomationAdHoc::AdHocExecution>::iterator
Find(std::list<AutomationAdHoc::AdHocExecution>& records, const AutomationAdHoc::AdHocExecution& record)
{
    return std::find(records.begin(), records.end(), record);
}

// The stored record of an execution; none when it is not stored.
inline AutomationAdHoc::AdHocExecution*
FindStored(std::map<std::string, std::list<AutomationAdHoc::AdHocExecution>>& executions,
           const AutomationAdHoc::AdHocExecution& record)
{
    const auto records = executions.find(record.uuid);
    if (records == executions.end())
        return nullptr;
    const auto stored = Find(records->second, record);
    return stored == records->second.end() ? nullptr : &*stored;
}

inline std::list<AutomationAdHoc::AdHocExecution>::iterator
FindWaiting(std::list<AutomationAdHoc::AdHocExecution>& records,
            const AutomationAdHoc::AdHocExecution& record)
{
    return std::find_if(records.begin(), records.end(),
                        [&](const AutomationAdHoc::AdHocExecution& stored)
                        { return stored.waiting && stored == record; });
}

// A record of one execution that has not run.
inline AutomationAdHoc::AdHocExecution NewRecord(const std::string& accountId, const std::string& executionId,
                                                 const std::string& startTicks, const std::string& uuid)
{
    AutomationAdHoc::AdHocExecution record;
    record.uuid = uuid;
    record.startTime = AutomationAdHoc::TicksToUnixSeconds(startTicks);
    record.accountId = accountId;
    record.executionId = executionId;
    return record;
}

inline std::size_t OutputSize(const AutomationAdHoc::AdHocExecution& record)
{
    return record.outputFile ? record.outputFile->Size() : record.output.size();
}

// One result of one execution: a running one asked for by the server and its
// end are two.
inline bool SameResult(const AutomationAdHoc::AdHocExecution& one,
                       const AutomationAdHoc::AdHocExecution& other)
{
    return one == other && one.state == other.state;
}

inline bool Holds(const std::list<AutomationAdHoc::AdHocExecution>& queue,
                  const AutomationAdHoc::AdHocExecution& record)
{
    return std::any_of(queue.begin(), queue.end(),
                       [&](const AutomationAdHoc::AdHocExecution& entry)
                       { return SameResult(entry, record); });
}

// Whether a stored execution can make room: ended, and its result delivered
// or not as asked.
inline bool Droppable(const AutomationAdHoc::AdHocExecution& record, bool delivered)
{
    return !record.waiting && record.state != AutomationAdHoc::Running && record.resultDelivered == delivered;
}

// What a text holds beyond its object.
inline std::size_t HeapBytes(const std::string& text)
{
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

// What a stored record holds in memory, its variable list and names counted
// (a list shared with its queued result once, here); its output and values
// are counted where they are kept.
inline std::size_t HeldBytes(const AutomationAdHoc::AdHocExecution& record)
{
    std::size_t bytes = sizeof(record) + HeapBytes(record.uuid) + HeapBytes(record.executionId) +
                        HeapBytes(record.accountId) + HeapBytes(record.output);
    for (const auto* list : {&record.variables, record.sharedVariables.get()})
        if (list)
        {
            bytes += list->capacity() * sizeof(AdHocScriptVariable);
            for (const auto& variable : *list)
                bytes += HeapBytes(variable.name) + HeapBytes(variable.value);
        }
    return bytes;
}

// The stored record takes the execution's news, keeps its place among the
// stored ones, and holds no values of its own: the running execution holds
// them, and once it ended they are kept within the budgets.
inline void Update(AutomationAdHoc::AdHocExecution& stored, const AutomationAdHoc::AdHocExecution& record)
{
    const std::uint64_t order = stored.storedOrder;
    stored = record;
    stored.storedOrder = order;
    for (auto& variable : stored.variables)
        std::string().swap(variable.value);
    stored.heldBytes = HeldBytes(stored);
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
