#include "scripts/HeldRecords.h"

#include "common/LogManager.h"
#include "scripts/OutboxRows.h"

#include <iterator>

namespace Scripts
{
std::int64_t HeldRecords::Hold(std::int64_t id, const OutboxRecord& record, const std::string& what,
                               bool& kept, const std::vector<const OutputFile*>& copies)
{
    auto held = id < 0 ? m_records.find(id) : m_records.end();
    const std::size_t old = held != m_records.end() ? held->second.bytes : 0;
    // Made, not assigned: an assigned empty text would keep the memory of the output.
    const bool tooLarge = RecordBytes(record) > Limit;
    OutboxRecord row = tooLarge ? WithoutOutput(record) : record;
    const std::size_t size = RecordBytes(row);
    if (tooLarge)
        OVIK_LOG(warning) << "The output and values of " << what << " (" << record.output.size()
                          << " bytes) are not held: the records held in memory until the script outbox "
                             "takes them would pass "
                          << Limit << " bytes; it is held without them";
    else
        kept = true;
    GiveUp(id, size > old ? size - old : 0);
    if (held == m_records.end())
    {
        held = m_records.emplace(--m_last, Held()).first;
        if (id > 0)
        {
            held->second.replaces = id;
            m_replacing[id] = held->first;
        }
    }
    m_bytes = m_bytes - old + size;
    row.id = held->first;
    held->second.record = std::move(row);
    held->second.bytes = size;
    held->second.copies.clear();
    if (!tooLarge)
        for (const OutputFile* copy : copies)
            if (copy)
                held->second.copies.push_back(copy->weak_from_this());
    if (HasOutput(held->second.record))
        m_uncut.insert(held->first);
    else
        m_uncut.erase(held->first);
    const OutboxRecord& ended = held->second.record;
    // An ended task takes the place of its waiting or running row.
    for (auto other = m_records.begin(); other != m_records.end();)
        if (other != held && EndsTaskOf(ended, other->second.record))
            Erase(other++);
        else
            ++other;
    return held->first;
}

void HeldRecords::GiveUp(std::int64_t keep, std::size_t needed)
{
    for (auto oldest = m_uncut.begin(); m_bytes + needed > Limit && oldest != m_uncut.end();)
    {
        const auto held = m_records.find(*oldest);
        if (*oldest == keep || held == m_records.end())
        {
            oldest = *oldest == keep ? std::next(oldest) : m_uncut.erase(oldest);
            continue;
        }
        Held& each = held->second;
        const std::size_t before = each.record.output.size();
        // Swapped: the old record, its output with it, goes at the end of the scope.
        OutboxRecord without = WithoutOutput(each.record);
        std::swap(each.record, without);
        const std::size_t smaller = RecordBytes(each.record);
        m_bytes -= each.bytes - smaller;
        each.bytes = smaller;
        // Its files no longer hold its text: they keep their room.
        each.copies.clear();
        OVIK_LOG(warning) << "The output and values of " << Describe(each.record) << " (" << before
                          << " bytes) are no longer held: the records held in memory until the script "
                             "outbox takes them would pass "
                          << Limit << " bytes; it is held without them";
        oldest = m_uncut.erase(oldest);
    }
}

HeldRecords::Held* HeldRecords::Oldest(std::int64_t& id)
{
    if (m_records.empty())
        return nullptr;
    const auto oldest = std::prev(m_records.end());
    id = oldest->first;
    return &oldest->second;
}

HeldRecords::Held* HeldRecords::Find(std::int64_t id)
{
    const auto held = m_records.find(id);
    return held != m_records.end() ? &held->second : nullptr;
}

const HeldRecords::Held* HeldRecords::Find(std::int64_t id) const
{
    const auto held = m_records.find(id);
    return held != m_records.end() ? &held->second : nullptr;
}

void HeldRecords::Written(std::int64_t id, std::int64_t row)
{
    if (row > 0)
    {
        m_moved[id] = row;
        m_movedBack[row] = id;
    }
    Forget(id);
}

void HeldRecords::Forget(std::int64_t id)
{
    if (const auto held = m_records.find(id); held != m_records.end())
        Erase(held);
}

void HeldRecords::Erase(std::map<std::int64_t, Held>::iterator held)
{
    m_bytes -= held->second.bytes;
    if (held->second.replaces != 0)
        m_replacing.erase(held->second.replaces);
    m_uncut.erase(held->first);
    m_records.erase(held);
}

void HeldRecords::ForgetTask(std::int64_t taskId, std::int64_t executionId)
{
    for (auto held = m_records.begin(); held != m_records.end();)
        if (held->second.record.kind == OutboxRecord::Task && held->second.record.taskId == taskId &&
            held->second.record.taskExecutionId == executionId)
            Erase(held++);
        else
            ++held;
}

std::int64_t HeldRecords::FindAdHoc(const std::string& accountId, const std::string& executionId) const
{
    // The newest first, as in the store.
    for (const auto& [id, held] : m_records)
        if (held.record.kind == OutboxRecord::AdHoc && held.record.phase >= OutboxRecord::Ended &&
            held.record.accountId == accountId && held.record.executionId == executionId)
            return id;
    return 0;
}

std::int64_t HeldRecords::Resolve(std::int64_t id) const
{
    if (id < 0)
        if (const auto moved = m_moved.find(id); moved != m_moved.end())
            id = moved->second;
    if (id > 0)
        if (const auto replacing = m_replacing.find(id); replacing != m_replacing.end())
            id = replacing->second;
    return id;
}

void HeldRecords::RowGone(std::int64_t row)
{
    m_owed.erase(row);
    const auto back = m_movedBack.find(row);
    if (back == m_movedBack.end())
        return;
    m_moved.erase(back->second);
    m_movedBack.erase(back);
}

void HeldRecords::Owe(std::int64_t row, bool removed)
{
    // A removal owed is never undone by a mark.
    auto [owed, added] = m_owed.emplace(row, removed);
    if (!added)
        owed->second = owed->second || removed;
}

bool HeldRecords::Removed(std::int64_t row) const
{
    const auto owed = m_owed.find(row);
    return owed != m_owed.end() && owed->second;
}

bool HeldRecords::MarkOwed(std::int64_t row) const
{
    const auto owed = m_owed.find(row);
    return owed != m_owed.end() && !owed->second;
}
} // namespace Scripts
