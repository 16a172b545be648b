// The stored executions of the ad-hoc runner: what the server may ask for,
// within their counts and bytes.
#include "common/LogManager.h"
#include "scripts/AdHocRecords.h"
#include "scripts/AutomationAdHoc.h"
#include "scripts/ScriptOutputs.h"
#include "util/LogText.h"

#include <algorithm>
#include <cstdlib>

using namespace AdHocRecords;

const std::vector<AdHocScriptVariable>& AutomationAdHoc::Variables(const AdHocExecution& record)
{
    return record.sharedVariables ? *record.sharedVariables : record.variables;
}

std::optional<std::vector<std::string>> AutomationAdHoc::VariableValues(const AdHocExecution& record)
{
    std::size_t outputs = 0;
    for (const auto& variable : Variables(record))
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

void AutomationAdHoc::Store(const AdHocExecution& record)
{
    auto& records = m_executions[record.uuid];
    const auto expected = FindWaiting(records, record);
    if (expected != records.end())
        Update(*expected, record);
    else
    {
        records.emplace_back();
        Update(records.back(), record);
        records.back().storedOrder = ++m_lastStoredOrder;
    }
    // Room is made from ended executions alone: one that waits or runs is
    // still to be stopped and reported, and one stopped before it started must
    // be found when its turn comes, or it would run. The command queue bounds
    // them. Those whose result the server has go first: the server may ask
    // again for one whose result it never got.
    for (const bool delivered : {true, false})
        for (auto next = records.begin(); records.size() > MaxExecutionsPerScript && next != records.end();)
        {
            if (!Droppable(*next, delivered))
            {
                ++next;
                continue;
            }
            OVIK_LOG(info) << "The stored automation ad-hoc execution " << Describe(*next)
                           << " is dropped with its " << OutputSize(*next)
                           << " bytes of output: " << MaxExecutionsPerScript << " are kept per script";
            next = records.erase(next);
        }
    DropOldestStored();
}

void AutomationAdHoc::DropOldestStored()
{
    std::size_t stored = 0, held = 0;
    for (const auto& entry : m_executions)
    {
        stored += entry.second.size();
        for (const auto& record : entry.second)
            held += record.heldBytes;
    }
    while (stored > MaxStoredExecutions || held > MaxStoredBytes)
    {
        // The oldest ended one, one whose result the server has first; what
        // waits or runs stays, as above.
        auto oldestScript = m_executions.end();
        std::list<AdHocExecution>::iterator oldest;
        for (const bool delivered : {true, false})
        {
            if (oldestScript != m_executions.end())
                break;
            for (auto script = m_executions.begin(); script != m_executions.end(); ++script)
                for (auto record = script->second.begin(); record != script->second.end(); ++record)
                    if (Droppable(*record, delivered) &&
                        (oldestScript == m_executions.end() || record->storedOrder < oldest->storedOrder))
                    {
                        oldestScript = script;
                        oldest = record;
                    }
        }
        if (oldestScript == m_executions.end())
            return;
        OVIK_LOG(info) << "The stored automation ad-hoc execution " << Describe(*oldest)
                       << " is dropped with its " << OutputSize(*oldest) << " bytes of output: "
                       << (stored > MaxStoredExecutions
                               ? std::to_string(MaxStoredExecutions) + " are kept of all scripts"
                               : "the stored executions hold " + std::to_string(held) + " bytes of at most " +
                                     std::to_string(MaxStoredBytes));
        held -= oldest->heldBytes;
        oldestScript->second.erase(oldest);
        if (oldestScript->second.empty())
            m_executions.erase(oldestScript);
        --stored;
    }
}

std::map<std::string, std::list<AutomationAdHoc::AdHocExecution>> AutomationAdHoc::Executions() const
{
    const std::lock_guard<std::mutex> lock(m_executionsMutex);
    return m_executions;
}
