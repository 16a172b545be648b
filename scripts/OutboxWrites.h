#pragma once

// The script outbox's writes of its rows, each in one transaction: a
// record's row and its variables written or replaced within the disk budget
// (an ended task taking the place of its waiting or running row), a row
// removed or marked delivered, the changes the store refused applied
// together, room made for a running output, and the ids of this run kept
// apart from those of a store it replaces. It owns the rows the transaction
// under way removes and the highest id handed out. It promises: a row is
// counted within the budget before it is written, and what a failed write
// counted goes back; a row goes with its values or not at all; what told of
// a removed row (the held records' id maps) goes once its transaction
// commits, and its room waits for the vacuum. Callers hold the outbox's lock
// and catch what SQLite throws: whether the store is damaged is theirs.

#include "scripts/HeldRecords.h"
#include "scripts/OutboxBudget.h"
#include "scripts/OutboxRecord.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace SQLite
{
class Database;
}

namespace Scripts
{
class OutboxWrites
{
  public:
    OutboxWrites(OutboxBudget& budget, HeldRecords& held) : m_budget(budget), m_held(held) {}

    // Writes the record in place of row `id` (a new row when it is 0 or
    // gone) within the budget, its `copies` giving their room first: its id,
    // 0 when the budget left no room (logged with `what`). `kept` tells
    // whether its output and values were kept too.
    std::int64_t Keep(SQLite::Database& database, std::int64_t id, const OutboxRecord& record,
                      const std::string& what, bool& kept, const std::vector<const OutputFile*>& copies);
    // The row is removed (`removed`) or marked delivered.
    void Change(SQLite::Database& database, std::int64_t row, bool removed);
    // The changes, by row, all or none.
    void Apply(SQLite::Database& database, const std::map<std::int64_t, bool>& changes);
    // The oldest rows make `needed` bytes of room; false when none can.
    bool MakeRoom(SQLite::Database& database, std::size_t needed);
    // A store opened whose highest id is `highest`: written to when it is
    // `writable`, its next ids come after every id this run handed out.
    void Opened(SQLite::Database& database, std::int64_t highest, bool writable);

  private:
    class Removals;
    std::int64_t Write(SQLite::Database& database, std::int64_t id, const OutboxRecord& record,
                       std::size_t bytes);
    // Removes the row and all that tells of it; false when there was none.
    bool Delete(SQLite::Database& database, std::int64_t id);
    void Mark(SQLite::Database& database, std::int64_t row);

    OutboxBudget& m_budget;
    HeldRecords& m_held;
    // The rows the transaction under way removed.
    std::vector<std::int64_t> m_removedRows;
    // The highest id handed out, so that a new database never gives an id a
    // record of the one it replaced had.
    std::int64_t m_highestId = 0;
};
} // namespace Scripts
