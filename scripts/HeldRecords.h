#pragma once

// What the script outbox owes its store while the store cannot take it: the
// records held in memory (ids below 0, oldest first, each with the files of
// the script outputs that hold its text, whose room it takes once written),
// and the removals and "delivered" marks of the store's rows that the store
// refused. Records are held within a budget of their own: past it the
// oldest give up their output and values, each said once with the
// execution it was, none walked again once cut. It also tells the id a
// record has now: the store's once its held state is written (an entry that
// goes with its row), the held one while a newer state of a row is held.
// Callers hold the outbox's lock.

#include "scripts/OutboxRecord.h"
#include "scripts/ScriptOutputs.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Scripts
{
class HeldRecords
{
  public:
    // As many whole outputs as the outputs held in memory.
    static constexpr std::size_t Limit = ScriptOutputs::MemoryBudget;

    struct Held
    {
        OutboxRecord record;
        std::size_t bytes = 0;
        // The store's row this record is the newer state of, 0 when none.
        std::int64_t replaces = 0;
        // The files that hold the record's text whole: written, it takes their room.
        std::vector<std::weak_ptr<const OutputFile>> copies;
    };

    // Holds the record as the newer state of `id` (held when below 0, the
    // store's row when above); its held id. `kept` tells whether it is held
    // whole: one larger than the budget is held without its output and values.
    std::int64_t Hold(std::int64_t id, const OutboxRecord& record, const std::string& what, bool& kept,
                      const std::vector<const OutputFile*>& copies);
    // Nothing is owed: no record and no change.
    bool Empty() const { return m_records.empty() && m_owed.empty(); }
    std::size_t Records() const { return m_records.size(); }
    std::size_t Bytes() const { return m_bytes; }
    // The records that are the newer state of a store's row.
    std::size_t Replacing() const { return m_replacing.size(); }
    // The oldest held record and its id; null when none.
    Held* Oldest(std::int64_t& id);
    Held* Find(std::int64_t id);
    const Held* Find(std::int64_t id) const;
    // The held record is in the store now, as row `row` (0 when it was not kept).
    void Written(std::int64_t id, std::int64_t row);
    void Forget(std::int64_t id);
    // Every held record of the task execution goes.
    void ForgetTask(std::int64_t taskId, std::int64_t executionId);
    // The newest held ended ad-hoc record of the execution; 0 when none.
    std::int64_t FindAdHoc(const std::string& accountId, const std::string& executionId) const;
    // The id a record has now.
    std::int64_t Resolve(std::int64_t id) const;
    // The store's row went: what told its id goes with it.
    void RowGone(std::int64_t row);

    // The store refused to remove the row (true) or to mark it delivered.
    void Owe(std::int64_t row, bool removed);
    // What the store still owes: row and removed, oldest first.
    const std::map<std::int64_t, bool>& Owed() const { return m_owed; }
    void Settled(std::int64_t row) { m_owed.erase(row); }
    // The row went, for those who read: its removal is owed.
    bool Removed(std::int64_t row) const;
    bool MarkOwed(std::int64_t row) const;
    // The store it was owed to is gone (put aside).
    void ForgetOwed() { m_owed.clear(); }

  private:
    void Erase(std::map<std::int64_t, Held>::iterator held);
    // Past the budget the oldest held but `keep` give up their output and
    // values, until `needed` more bytes fit.
    void GiveUp(std::int64_t keep, std::size_t needed);

    std::map<std::int64_t, Held> m_records;
    std::size_t m_bytes = 0;
    std::int64_t m_last = 0;
    // The held ids that still have output or values to give up, oldest
    // first: each is cut once, and never looked at again.
    std::set<std::int64_t, std::greater<>> m_uncut;
    // Held id to the store's row once written, and back.
    std::unordered_map<std::int64_t, std::int64_t> m_moved;
    std::unordered_map<std::int64_t, std::int64_t> m_movedBack;
    // The store's rows whose newer state is held, and its id.
    std::unordered_map<std::int64_t, std::int64_t> m_replacing;
    std::map<std::int64_t, bool> m_owed;
};
} // namespace Scripts
