#pragma once

// What the script outbox's parts share of a record: what it costs within the
// disk budget, how the log names it, the record without what a budget
// cannot hold, and the SQL that reads a row; statements that commit
// together within the caller's transaction.

#include "scripts/OutboxRecord.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace SQLite
{
class Database;
}

namespace Scripts
{
// What a row costs on disk: its texts, and besides them its numbers, its
// index entry and the page around them.
std::size_t RecordBytes(const OutboxRecord& record);
// The execution or task the record is, for the log.
std::string Describe(const OutboxRecord& record);
// The record without its output and the values of its output variables
// (marked lost), trimmed: the server still learns how the execution ended.
OutboxRecord WithoutOutput(const OutboxRecord& record);
// Whether the record has output or values it could give up.
bool HasOutput(const OutboxRecord& record);
// The ended record ends the task of `other`, which waits or runs.
bool EndsTaskOf(const OutboxRecord& ended, const OutboxRecord& other);
// The row of that id; throws what SQLite throws.
std::optional<OutboxRecord> ReadRow(SQLite::Database& database, std::int64_t id);

// Statements that commit together, within the caller's transaction when it
// holds one. SQLiteCpp's Savepoint rolls back without releasing, which
// leaves a transaction open where there was none.
class AllOrNothing
{
  public:
    explicit AllOrNothing(SQLite::Database& database);
    ~AllOrNothing();
    AllOrNothing(const AllOrNothing&) = delete;
    AllOrNothing& operator=(const AllOrNothing&) = delete;

    void Commit();

  private:
    SQLite::Database& m_database;
    bool m_done = false;
};
} // namespace Scripts
