#include "scripts/OutboxRows.h"

#include "util/LogText.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>

namespace Scripts
{
namespace
{
constexpr std::size_t RowOverhead = 256;
constexpr std::size_t VariableOverhead = 64;

// The columns of a row, in the order ReadRow takes them.
constexpr const char* RecordColumns =
    "id, kind, phase, account_id, execution_id, uuid, start_time, end_time, state, exit_code, trimmed, "
    "task_id, task_execution_id, sequence, task_ended, output";
} // namespace

std::size_t RecordBytes(const OutboxRecord& record)
{
    std::size_t bytes = RowOverhead + record.accountId.size() + record.executionId.size() +
                        record.uuid.size() + record.output.size();
    for (const auto& variable : record.variables)
        bytes += VariableOverhead + variable.name.size() + variable.value.size();
    return bytes;
}

std::string Describe(const OutboxRecord& record)
{
    if (record.kind == OutboxRecord::Task)
        return "automation task (TaskId: " + std::to_string(record.taskId) +
               ", TaskExecutionId: " + std::to_string(record.taskExecutionId) + ") script " +
               Util::LogSafeText(record.uuid);
    return "automation ad-hoc execution (uuid=" + Util::LogSafeText(record.uuid) +
           ", executionId=" + Util::LogSafeText(record.executionId) + ")";
}

OutboxRecord WithoutOutput(const OutboxRecord& record)
{
    OutboxRecord smaller = record;
    std::string().swap(smaller.output);
    for (auto& variable : smaller.variables)
        if (variable.isOutput)
        {
            std::string().swap(variable.value);
            variable.lost = true;
        }
    smaller.trimmed = true;
    return smaller;
}

bool EndsTaskOf(const OutboxRecord& ended, const OutboxRecord& other)
{
    return ended.kind == OutboxRecord::Task && ended.phase == OutboxRecord::Ended && ended.taskEnded &&
           other.kind == OutboxRecord::Task && other.phase < OutboxRecord::Ended &&
           other.taskId == ended.taskId && other.taskExecutionId == ended.taskExecutionId;
}

bool HasOutput(const OutboxRecord& record)
{
    return !record.output.empty() || std::any_of(record.variables.begin(), record.variables.end(),
                                                 [](const OutboxVariable& variable)
                                                 { return variable.isOutput && !variable.value.empty(); });
}

std::optional<OutboxRecord> ReadRow(SQLite::Database& database, std::int64_t id)
{
    SQLite::Statement query(database, std::string("SELECT ") + RecordColumns + " FROM records WHERE id = ?");
    query.bind(1, static_cast<std::int64_t>(id));
    if (!query.executeStep())
        return std::nullopt;
    OutboxRecord record;
    record.id = query.getColumn(0).getInt64();
    record.kind = query.getColumn(1).getInt();
    record.phase = query.getColumn(2).getInt();
    record.accountId = query.getColumn(3).getString();
    record.executionId = query.getColumn(4).getString();
    record.uuid = query.getColumn(5).getString();
    record.startTime = query.getColumn(6).getInt64();
    if (!query.getColumn(7).isNull())
        record.endTime = query.getColumn(7).getInt64();
    record.state = query.getColumn(8).getInt();
    record.exitCode = query.getColumn(9).getInt64();
    record.trimmed = query.getColumn(10).getInt() != 0;
    record.taskId = query.getColumn(11).getInt64();
    record.taskExecutionId = query.getColumn(12).getInt64();
    record.sequence = query.getColumn(13).getInt();
    record.taskEnded = query.getColumn(14).getInt() != 0;
    const SQLite::Column output = query.getColumn(15);
    record.output.assign(static_cast<const char*>(output.getBlob()),
                         static_cast<std::size_t>(output.getBytes()));
    SQLite::Statement variables(database, "SELECT id, name, data_type, is_output, lost, value FROM variables "
                                          "WHERE record = ? ORDER BY position");
    variables.bind(1, static_cast<std::int64_t>(id));
    while (variables.executeStep())
    {
        OutboxVariable& variable = record.variables.emplace_back();
        variable.id = variables.getColumn(0).getInt64();
        variable.name = variables.getColumn(1).getString();
        variable.dataType = variables.getColumn(2).getInt();
        variable.isOutput = variables.getColumn(3).getInt() != 0;
        variable.lost = variables.getColumn(4).getInt() != 0;
        const SQLite::Column value = variables.getColumn(5);
        variable.value.assign(static_cast<const char*>(value.getBlob()),
                              static_cast<std::size_t>(value.getBytes()));
    }
    return record;
}

AllOrNothing::AllOrNothing(SQLite::Database& database) : m_database(database)
{
    m_database.exec("SAVEPOINT all_or_nothing");
}

AllOrNothing::~AllOrNothing()
{
    if (m_done)
        return;
    try
    {
        m_database.exec("ROLLBACK TO all_or_nothing; RELEASE all_or_nothing");
    }
    catch (const std::exception&)
    {
    }
}

void AllOrNothing::Commit()
{
    m_database.exec("RELEASE all_or_nothing");
    m_done = true;
}
} // namespace Scripts
