#include "scripts/OutboxWrites.h"

#include "common/LogManager.h"
#include "scripts/OutboxRows.h"
#include "scripts/OutboxStore.h"
#include "util/LogText.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <memory>

namespace Scripts
{
// The rows a transaction removes: their bytes wait for its vacuum, and what
// told their ids goes once it commits; one that fails removed nothing.
class OutboxWrites::Removals
{
  public:
    explicit Removals(OutboxWrites& writes)
        : m_writes(writes), m_unreturned(writes.m_budget.UnreturnedBytes()),
          m_rows(writes.m_removedRows.size())
    {
    }
    ~Removals()
    {
        if (!m_committed)
            m_writes.m_budget.UnreturnedBytes() = m_unreturned;
        else
            for (std::size_t i = m_rows; i < m_writes.m_removedRows.size(); ++i)
                m_writes.m_held.RowGone(m_writes.m_removedRows[i]);
        m_writes.m_removedRows.resize(m_rows);
    }
    Removals(const Removals&) = delete;
    Removals& operator=(const Removals&) = delete;

    void Committed() { m_committed = true; }

  private:
    OutboxWrites& m_writes;
    const std::size_t m_unreturned;
    const std::size_t m_rows;
    bool m_committed = false;
};

std::int64_t OutboxWrites::Write(SQLite::Database& database, std::int64_t id, const OutboxRecord& record,
                                 std::size_t bytes)
{
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    Removals removals(*this);
    if (id != 0)
    {
        // The new text takes the pages the old one leaves, rather than new ones beside them.
        SQLite::Statement clear(database, "UPDATE records SET output = x'' WHERE id = ?");
        clear.bind(1, static_cast<std::int64_t>(id));
        clear.exec();
    }
    std::unique_ptr<SQLite::Statement> write;
    if (id == 0)
        write = std::make_unique<SQLite::Statement>(
            database,
            "INSERT INTO records (kind, phase, account_id, execution_id, uuid, start_time, "
            "end_time, state, exit_code, trimmed, task_id, task_execution_id, sequence, task_ended, "
            "bytes, output) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    else
        write = std::make_unique<SQLite::Statement>(
            database,
            "UPDATE records SET kind = ?, phase = ?, account_id = ?, execution_id = ?, uuid = ?, "
            "start_time = ?, end_time = ?, state = ?, exit_code = ?, trimmed = ?, task_id = ?, "
            "task_execution_id = ?, sequence = ?, task_ended = ?, bytes = ?, output = ? WHERE id = ?");
    SQLite::Statement& statement = *write;
    statement.bind(1, record.kind);
    statement.bind(2, record.phase);
    statement.bind(3, record.accountId);
    statement.bind(4, record.executionId);
    statement.bind(5, record.uuid);
    statement.bind(6, static_cast<std::int64_t>(record.startTime));
    if (record.endTime)
        statement.bind(7, static_cast<std::int64_t>(*record.endTime));
    else
        statement.bind(7);
    statement.bind(8, record.state);
    statement.bind(9, static_cast<std::int64_t>(record.exitCode));
    statement.bind(10, record.trimmed ? 1 : 0);
    statement.bind(11, static_cast<std::int64_t>(record.taskId));
    statement.bind(12, static_cast<std::int64_t>(record.taskExecutionId));
    statement.bind(13, record.sequence);
    statement.bind(14, record.taskEnded ? 1 : 0);
    statement.bind(15, static_cast<std::int64_t>(bytes));
    statement.bindNoCopy(16, record.output.data(), static_cast<int>(record.output.size()));
    if (id != 0)
        statement.bind(17, static_cast<std::int64_t>(id));
    statement.exec();
    if (id == 0)
        id = database.getLastInsertRowid();
    m_highestId = std::max(m_highestId, id);
    SQLite::Statement clear(database, "DELETE FROM variables WHERE record = ?");
    clear.bind(1, static_cast<std::int64_t>(id));
    clear.exec();
    SQLite::Statement variable(database, "INSERT INTO variables VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    int position = 0;
    for (const auto& each : record.variables)
    {
        variable.bind(1, static_cast<std::int64_t>(id));
        variable.bind(2, position++);
        variable.bind(3, static_cast<std::int64_t>(each.id));
        variable.bind(4, each.name);
        variable.bind(5, each.dataType);
        variable.bind(6, each.isOutput ? 1 : 0);
        variable.bind(7, each.lost ? 1 : 0);
        variable.bindNoCopy(8, each.value.data(), static_cast<int>(each.value.size()));
        variable.exec();
        variable.reset();
    }
    // An ended task takes the place of its waiting or running row.
    if (record.kind == OutboxRecord::Task && record.phase == OutboxRecord::Ended && record.taskEnded)
    {
        SQLite::Statement markers(database, "SELECT id, bytes FROM records WHERE kind = 1 AND phase < 2 AND "
                                            "task_id = ? AND task_execution_id = ?");
        markers.bind(1, static_cast<std::int64_t>(record.taskId));
        markers.bind(2, static_cast<std::int64_t>(record.taskExecutionId));
        std::vector<std::int64_t> ids;
        while (markers.executeStep())
            ids.push_back(markers.getColumn(0).getInt64());
        markers.reset();
        for (const std::int64_t marker : ids)
            Delete(database, marker);
    }
    transaction.commit();
    removals.Committed();
    // The checkpoint left the text of a long row in the log as well: emptied,
    // the log holds no second copy of it until the next write.
    if (bytes > OutboxStore::LogLimit)
    {
        try
        {
            database.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(debug) << "The script outbox could not empty its log: "
                            << Util::LogSafeText(error.what());
        }
    }
    return id;
}

bool OutboxWrites::Delete(SQLite::Database& database, std::int64_t id)
{
    SQLite::Statement bytes(database, "SELECT bytes FROM records WHERE id = ?");
    bytes.bind(1, static_cast<std::int64_t>(id));
    if (!bytes.executeStep())
        return false;
    const auto size = static_cast<std::size_t>(bytes.getColumn(0).getInt64());
    bytes.reset();
    // A row making room for a newer one is removed outside a transaction:
    // a crash between the two would leave its values behind for good.
    AllOrNothing both(database);
    SQLite::Statement remove(database, "DELETE FROM records WHERE id = ?");
    remove.bind(1, static_cast<std::int64_t>(id));
    remove.exec();
    SQLite::Statement variables(database, "DELETE FROM variables WHERE record = ?");
    variables.bind(1, static_cast<std::int64_t>(id));
    variables.exec();
    both.Commit();
    m_budget.Unreturned(size);
    m_removedRows.push_back(id);
    return true;
}

std::int64_t OutboxWrites::Keep(SQLite::Database& database, std::int64_t id, const OutboxRecord& record,
                                const std::string& what, bool& kept,
                                const std::vector<const OutputFile*>& copies)
{
    OutboxBudget::Reservation reserved;
    const OutboxBudget::Remove remove = [this, &database](std::int64_t row) { return Delete(database, row); };
    try
    {
        std::size_t old = 0;
        if (id != 0)
        {
            SQLite::Statement bytes(database, "SELECT bytes FROM records WHERE id = ?");
            bytes.bind(1, static_cast<std::int64_t>(id));
            if (bytes.executeStep())
                old = static_cast<std::size_t>(bytes.getColumn(0).getInt64());
            else
                id = 0;
        }
        std::size_t size = RecordBytes(record);
        // What the old row held more goes back with the vacuum.
        const auto giveBackTheRest = [&](std::size_t now)
        {
            if (old > now)
                m_budget.Unreturned(old - now);
        };
        // Its old row's room counts for it: given back once the new one is in.
        // One the whole budget cannot hold takes no other row's room.
        const bool fits = !m_budget.Limited() || size <= m_budget.DiskBudget();
        if (!fits || (size > old && !m_budget.Reserve(database, size - old, id, reserved, copies, remove)))
        {
            const OutboxRecord smaller = WithoutOutput(record);
            size = RecordBytes(smaller);
            OVIK_LOG(warning) << "The output and values of " << what << " (" << record.output.size()
                              << " bytes) are not kept: the script outputs on disk would pass their budget; "
                                 "it is kept without them";
            if (size > old && !m_budget.Reserve(database, size - old, id, reserved, {}, remove))
            {
                OVIK_LOG(warning) << "The result of " << what
                                  << " is not kept: the outputs still to be sent hold the disk budget";
                return 0;
            }
            const std::int64_t written = Write(database, id, smaller, size);
            giveBackTheRest(size);
            return written;
        }
        const std::int64_t written = Write(database, id, record, size);
        giveBackTheRest(size);
        kept = true;
        return written;
    }
    catch (...)
    {
        m_budget.GiveBack(reserved);
        throw;
    }
}

void OutboxWrites::Mark(SQLite::Database& database, std::int64_t row)
{
    SQLite::Statement mark(database, "UPDATE records SET phase = 3 WHERE id = ? AND phase = 2");
    mark.bind(1, static_cast<std::int64_t>(row));
    mark.exec();
}

void OutboxWrites::Change(SQLite::Database& database, std::int64_t row, bool removed)
{
    Apply(database, {{row, removed}});
}

void OutboxWrites::Apply(SQLite::Database& database, const std::map<std::int64_t, bool>& changes)
{
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    Removals removals(*this);
    for (const auto& [row, removed] : changes)
        if (removed)
            Delete(database, row);
        else
            Mark(database, row);
    transaction.commit();
    removals.Committed();
}

bool OutboxWrites::MakeRoom(SQLite::Database& database, std::size_t needed)
{
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    Removals removals(*this);
    if (!m_budget.DropOldest(database, 0, needed,
                             [this, &database](std::int64_t id) { return Delete(database, id); }))
        return false;
    transaction.commit();
    removals.Committed();
    return true;
}

void OutboxWrites::Opened(SQLite::Database& database, std::int64_t highest, bool writable)
{
    // Ids the records of this run had stay theirs, a new database's included.
    if (m_highestId > highest && writable)
    {
        try
        {
            SQLite::Statement sequence(database,
                                       "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = 'records'");
            sequence.bind(1, static_cast<std::int64_t>(m_highestId));
            if (sequence.exec() == 0)
            {
                SQLite::Statement initial(database,
                                          "INSERT INTO sqlite_sequence (name, seq) VALUES ('records', ?)");
                initial.bind(1, static_cast<std::int64_t>(m_highestId));
                initial.exec();
            }
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(warning) << "The script outbox could not keep its ids apart from those of the one it "
                                 "replaces ("
                              << Util::LogSafeText(error.what()) << ")";
        }
    }
    m_highestId = std::max(m_highestId, highest);
}
} // namespace Scripts
