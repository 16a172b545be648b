#include "scripts/AdHocStore.h"

#include "common/LogManager.h"
#include "scripts/AdHocRecords.h"
#include "scripts/ScriptOutputs.h"
#include "util/LogText.h"

#include <algorithm>

using namespace AdHocRecords;

namespace
{
std::list<AdHocExecution>::iterator FindIn(std::list<AdHocExecution>& records, const AdHocExecution& record)
{
    return std::find(records.begin(), records.end(), record);
}

std::list<AdHocExecution>::iterator FindWaiting(std::list<AdHocExecution>& records,
                                                const AdHocExecution& record)
{
    return std::find_if(records.begin(), records.end(),
                        [&](const AdHocExecution& stored) { return stored.waiting && stored == record; });
}

// Whether a stored execution can make room: ended, and its result delivered
// or not as asked.
bool Droppable(const AdHocExecution& record, bool delivered)
{
    return !record.waiting && record.state != AdHocRunning && record.resultDelivered == delivered;
}

// What a text holds beyond its object.
std::size_t HeapBytes(const std::string& text)
{
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

// What a stored record holds in memory, its variable list and names counted
// (a list shared with its queued result once, here); its output and values
// are counted where they are kept.
std::size_t HeldBytes(const AdHocExecution& record)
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
void Update(AdHocExecution& stored, const AdHocExecution& record)
{
    const std::uint64_t order = stored.storedOrder;
    stored = record;
    stored.storedOrder = order;
    for (auto& variable : stored.variables)
        std::string().swap(variable.value);
    stored.heldBytes = HeldBytes(stored);
}
} // namespace

AdHocExecution* AdHocStore::FindStored(const AdHocExecution& record)
{
    const auto records = m_executions.find(record.uuid);
    if (records == m_executions.end())
        return nullptr;
    const auto stored = FindIn(records->second, record);
    return stored == records->second.end() ? nullptr : &*stored;
}

void AdHocStore::Expect(const AdHocExecution& record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Store(record);
}

bool AdHocStore::Begin(AdHocExecution& record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    auto& records = m_executions[record.uuid];
    const auto expected = FindWaiting(records, record);
    if (expected != records.end() && expected->stopping)
    {
        OVIK_LOG(info) << "Automation ad-hoc execution " << Describe(record)
                       << " was stopped before it started; it is not run";
        expected->waiting = false;
        return false;
    }
    if (expected != records.end())
        record.outboxId = expected->outboxId;
    Store(record);
    OVIK_LOG(debug) << "Executions vector size for execution (uuid: " << Util::LogSafeText(record.uuid)
                    << ", executionId: " << Util::LogSafeText(record.executionId) << "): " << records.size();
    return true;
}

std::optional<std::int64_t> AdHocStore::Forget(const std::string& accountId, const std::string& executionId,
                                               const std::string& uuid)
{
    AdHocExecution record;
    record.accountId = accountId;
    record.executionId = executionId;
    std::optional<std::int64_t> row;
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto records = m_executions.find(uuid);
    if (records == m_executions.end())
        return row;
    const auto expected = FindWaiting(records->second, record);
    if (expected != records->second.end() && !expected->stopping)
    {
        row = expected->outboxId;
        records->second.erase(expected);
    }
    else if (expected != records->second.end())
        expected->waiting = false;
    if (records->second.empty())
        m_executions.erase(records);
    return row;
}

bool AdHocStore::Refused(AdHocExecution& record, const Keeper& keep)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto records = m_executions.find(record.uuid); records != m_executions.end())
        if (const auto expected = FindWaiting(records->second, record); expected != records->second.end())
        {
            // A stop while it waited has answered the server already.
            if (expected->stopping)
            {
                expected->waiting = false;
                return false;
            }
            record.outboxId = expected->outboxId;
        }
    record.outboxId = keep(record);
    Store(record);
    return true;
}

void AdHocStore::KeptIn(const AdHocExecution& record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (AdHocExecution* stored = FindStored(record))
        stored->outboxId = record.outboxId;
}

bool AdHocStore::Started(const AdHocExecution& record, pid_t pid)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    AdHocExecution* stored = FindStored(record);
    if (!stored)
        return false;
    OVIK_LOG(debug) << "==> update executions list";
    if (stored->stopping)
    {
        stored->pid = pid;
        return true;
    }
    Update(*stored, record);
    stored->pid = pid;
    return false;
}

bool AdHocStore::StopAsked(const AdHocExecution& record) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto records = m_executions.find(record.uuid);
    if (records == m_executions.end())
        return false;
    const auto stored = std::find(records->second.begin(), records->second.end(), record);
    return stored != records->second.end() && stored->stopping;
}

bool AdHocStore::Ending(const AdHocExecution& record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    AdHocExecution* stored = FindStored(record);
    if (!stored)
        return false;
    stored->pid = 0;
    return stored->stopping;
}

void AdHocStore::Ended(const AdHocExecution& record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (AdHocExecution* stored = FindStored(record))
    {
        Update(*stored, record);
        // Ended, it can make room, and holds what it keeps now.
        DropOldest();
    }
}

std::optional<AdHocStore::Stop> AdHocStore::StopOldestRunning(const std::string& uuid, std::int64_t endTime)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto records = m_executions.find(uuid);
    if (records == m_executions.end())
        return std::nullopt;
    const auto running = std::find_if(records->second.begin(), records->second.end(),
                                      [&](const AdHocExecution& record)
                                      { return record.state == AdHocRunning && !record.stopping; });
    if (running == records->second.end())
        return std::nullopt;
    OVIK_LOG(debug) << "found executionId: " << Util::LogSafeText(running->executionId)
                    << ", pid: " << running->pid
                    << ", kill automation ad-hoc execution with pid: " << running->pid;
    Stop stop;
    stop.pid = running->pid;
    // Its shell's end reports it stopped; it is listed as running until then.
    running->stopping = true;
    if (running->waiting)
    {
        stop.neverStarted = *running;
        stop.neverStarted->endTime = endTime;
        stop.neverStarted->state = AdHocStopped;
    }
    return stop;
}

void AdHocStore::MarkStopped(const AdHocExecution& record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (AdHocExecution* stored = FindStored(record))
    {
        stored->state = AdHocStopped;
        stored->endTime = record.endTime;
        stored->outboxId = record.outboxId;
    }
}

void AdHocStore::Delivered(const AdHocExecution& record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    AdHocExecution* stored = FindStored(record);
    if (!stored || stored->state != record.state)
        return;
    stored->resultDelivered = true;
    for (const auto* kept : {stored->outputFile.get(), stored->variableValues.get()})
        if (kept)
            kept->Delivered();
}

std::optional<AdHocExecution> AdHocStore::Find(const std::string& accountId,
                                               const std::string& executionId) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [uuid, records] : m_executions)
    {
        OVIK_LOG(debug) << "==> automation ad-hoc execution result vector size: " << records.size();
        const auto match =
            std::find_if(records.begin(), records.end(),
                         [&](const AdHocExecution& record)
                         { return record.accountId == accountId && record.executionId == executionId; });
        if (match != records.end())
            return *match;
    }
    return std::nullopt;
}

bool AdHocStore::Knows(const AdHocExecution& record) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto records = m_executions.find(record.uuid);
    return records != m_executions.end() &&
           std::find(records->second.begin(), records->second.end(), record) != records->second.end();
}

std::vector<AdHocExecution> AdHocStore::Copies() const
{
    std::vector<AdHocExecution> copies;
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [uuid, records] : m_executions)
        for (const auto& record : records)
        {
            OVIK_LOG(debug) << "Add script (uuid=" << Util::LogSafeText(record.uuid)
                            << ", executionId=" << Util::LogSafeText(record.executionId)
                            << ", state=" << GetAdHocExecutionStateName(record.state) << ")";
            if (OutputSize(record) > 0)
                OVIK_LOG(debug) << "==> result output: " << OutputSize(record) << " bytes";
            if (record.state != AdHocRunning)
                OVIK_LOG(debug) << "==> result exit code: " << record.exitCode;
            copies.push_back(record);
        }
    return copies;
}

std::map<std::string, std::list<AdHocExecution>> AdHocStore::Executions() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_executions;
}

bool AdHocStore::StoreIfNew(const AdHocExecution& record)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // One this run knows already has its own record.
    if (FindStored(record))
        return false;
    Store(record);
    return true;
}

void AdHocStore::Store(const AdHocExecution& record)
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
    DropOldest();
}

void AdHocStore::DropOldest()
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
