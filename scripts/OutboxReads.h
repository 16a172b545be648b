#pragma once

// The script outbox's queries of its rows, which a read-only store answers
// as a writable one does: whether a row is there, the ended rows of a kind a
// page at a time, the newest ended row of an ad-hoc execution, the rows of a
// task, and the counts of what is owed and of all. Each takes the handle to
// read with and throws what SQLite throws; those that list rows pass over the
// ones `passOver` names (what the server took that the store has not been
// told yet). The record of a row is ReadRow's (OutboxRows.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace SQLite
{
class Database;
}

namespace Scripts
{
using PassOver = std::function<bool(std::int64_t)>;

bool RowExists(SQLite::Database& database, std::int64_t id);
// The ended rows of the kind after `after` and at most `upTo`, oldest first,
// at most `limit`.
std::vector<std::int64_t> EndedRows(SQLite::Database& database, int kind, std::int64_t after,
                                    std::int64_t upTo, std::size_t limit, const PassOver& passOver);
// The newest ended (or delivered) row of the ad-hoc execution; 0 when none.
std::int64_t AdHocRow(SQLite::Database& database, const std::string& accountId,
                      const std::string& executionId, const PassOver& passOver);
std::vector<std::int64_t> TaskRows(SQLite::Database& database, std::int64_t taskId, std::int64_t executionId);

struct RowsAndBytes
{
    std::int64_t rows = 0;
    std::size_t bytes = 0;
};
// What is still owed to the server (waiting, running or ended) at or below `upTo`.
RowsAndBytes OwedUpTo(SQLite::Database& database, std::int64_t upTo);
// Every row, and the bytes of all.
RowsAndBytes AllRows(SQLite::Database& database);
} // namespace Scripts
