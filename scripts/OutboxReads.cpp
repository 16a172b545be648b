#include "scripts/OutboxReads.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace Scripts
{
bool RowExists(SQLite::Database& database, std::int64_t id)
{
    SQLite::Statement query(database, "SELECT 1 FROM records WHERE id = ?");
    query.bind(1, static_cast<std::int64_t>(id));
    return query.executeStep();
}

std::vector<std::int64_t> EndedRows(SQLite::Database& database, int kind, std::int64_t after,
                                    std::int64_t upTo, std::size_t limit, const PassOver& passOver)
{
    std::vector<std::int64_t> ids;
    SQLite::Statement query(database, "SELECT id FROM records WHERE kind = ? AND phase = 2 AND id > ? "
                                      "AND id <= ? ORDER BY id LIMIT ?");
    // A page short of those passed over reads on from its last.
    for (bool more = true; more && ids.size() < limit;)
    {
        query.reset();
        query.bind(1, kind);
        query.bind(2, static_cast<std::int64_t>(after));
        query.bind(3, static_cast<std::int64_t>(upTo));
        query.bind(4, static_cast<std::int64_t>(limit - ids.size()));
        more = false;
        while (query.executeStep())
        {
            more = true;
            after = query.getColumn(0).getInt64();
            if (!passOver(after))
                ids.push_back(after);
        }
    }
    return ids;
}

std::int64_t AdHocRow(SQLite::Database& database, const std::string& accountId,
                      const std::string& executionId, const PassOver& passOver)
{
    // The newest first.
    SQLite::Statement query(database, "SELECT id FROM records WHERE kind = 0 AND account_id = ? AND "
                                      "execution_id = ? AND phase >= 2 ORDER BY id DESC");
    query.bind(1, accountId);
    query.bind(2, executionId);
    while (query.executeStep())
        if (const std::int64_t id = query.getColumn(0).getInt64(); !passOver(id))
            return id;
    return 0;
}

std::vector<std::int64_t> TaskRows(SQLite::Database& database, std::int64_t taskId, std::int64_t executionId)
{
    std::vector<std::int64_t> ids;
    SQLite::Statement rows(database, "SELECT id FROM records WHERE kind = 1 AND task_id = ? AND "
                                     "task_execution_id = ?");
    rows.bind(1, static_cast<std::int64_t>(taskId));
    rows.bind(2, static_cast<std::int64_t>(executionId));
    while (rows.executeStep())
        ids.push_back(rows.getColumn(0).getInt64());
    return ids;
}

RowsAndBytes OwedUpTo(SQLite::Database& database, std::int64_t upTo)
{
    RowsAndBytes counted;
    SQLite::Statement left(database, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM records INDEXED BY "
                                     "records_by_phase WHERE phase < 3 AND id <= ?");
    left.bind(1, static_cast<std::int64_t>(upTo));
    if (left.executeStep())
    {
        counted.rows = left.getColumn(0).getInt64();
        counted.bytes = static_cast<std::size_t>(left.getColumn(1).getInt64());
    }
    return counted;
}

RowsAndBytes AllRows(SQLite::Database& database)
{
    RowsAndBytes counted;
    SQLite::Statement query(database, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM records");
    if (query.executeStep())
    {
        counted.rows = query.getColumn(0).getInt64();
        counted.bytes = static_cast<std::size_t>(query.getColumn(1).getInt64());
    }
    return counted;
}
} // namespace Scripts
