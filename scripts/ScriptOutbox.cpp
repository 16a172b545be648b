#include "scripts/ScriptOutbox.h"

#include "common/LogManager.h"
#include "scripts/ScriptOutputs.h"
#include "util/LogText.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <new>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Scripts
{
namespace
{
// What a row costs on disk besides its texts: its numbers, its index entry
// and the page around them.
constexpr std::size_t RowOverhead = 256;
constexpr std::size_t VariableOverhead = 64;
// The least an older kept output is cut by to make room.
constexpr std::size_t MinimumCut = 1024 * 1024;
// What the log keeps between checkpoints.
constexpr std::size_t LogLimit = 1024 * 1024;
// What the store waits for another process's lock: at the first attempt and
// in use; the attempts in the background wait less, so that a stop never
// waits long for one.
constexpr int BusyMilliseconds = 5000;
constexpr int LaterBusyMilliseconds = 500;
// Between attempts to open a store that could not be opened.
constexpr std::chrono::seconds OpenPause{2};
// Between attempts to write what the open store refused, and what each
// waits for another process's lock: writers wait for the keeper meanwhile.
constexpr std::chrono::milliseconds HeldPause{250};
constexpr int HeldBusyMilliseconds = 100;
// The records held in memory while the store cannot be opened, as many
// whole outputs as the outputs held in memory; past it, held without them.
constexpr std::size_t HeldLimit = ScriptOutputs::MemoryBudget;
// The pages one step of the vacuum moves: the outbox's lock is free between
// steps, so a write waits for no more than one.
constexpr int VacuumStepPages = 16;

// The columns of a row, in the order Read takes them; the output last, so
// that the index and the scans of the others never read its pages.
constexpr const char* Schema = R"(
CREATE TABLE IF NOT EXISTS records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind INTEGER NOT NULL,
    phase INTEGER NOT NULL,
    account_id TEXT NOT NULL,
    execution_id TEXT NOT NULL,
    uuid TEXT NOT NULL,
    start_time INTEGER NOT NULL,
    end_time INTEGER,
    state INTEGER NOT NULL,
    exit_code INTEGER NOT NULL,
    trimmed INTEGER NOT NULL,
    task_id INTEGER NOT NULL,
    task_execution_id INTEGER NOT NULL,
    sequence INTEGER NOT NULL,
    task_ended INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    output BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS records_by_phase ON records (kind, phase, id, bytes);
CREATE INDEX IF NOT EXISTS records_by_execution ON records (account_id, execution_id) WHERE kind = 0;
CREATE INDEX IF NOT EXISTS records_by_task ON records (task_id, task_execution_id) WHERE kind = 1;
CREATE TABLE IF NOT EXISTS variables (
    record INTEGER NOT NULL,
    position INTEGER NOT NULL,
    id INTEGER NOT NULL,
    name TEXT NOT NULL,
    data_type INTEGER NOT NULL,
    is_output INTEGER NOT NULL,
    lost INTEGER NOT NULL,
    value BLOB NOT NULL,
    PRIMARY KEY (record, position)) WITHOUT ROWID;
)";

constexpr const char* RecordColumns =
    "id, kind, phase, account_id, execution_id, uuid, start_time, end_time, state, exit_code, trimmed, "
    "task_id, task_execution_id, sequence, task_ended, output";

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

std::int64_t UnixNow()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Whether the file in the store's place can be a store; errno says why not.
enum class Place
{
    Usable,
    // A link, a folder or another kind of file: never a store, put aside.
    NotAFile,
    // It cannot be opened now (a full or failing disk): tried again later.
    Unavailable,
    // It can be read but not written (a read-only mount of it or of its
    // folder, an immutable file): read as it is.
    ReadOnly,
};

// SQLite makes the file with the process's umask, and its log and index
// files with the database's mode, whatever mode those already had: results
// are nobody else's business, so all three are made 0600 at every open. A
// link in their place is never followed.
Place PrepareFile(const std::filesystem::path& file)
{
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (descriptor < 0 && (errno == EROFS || errno == EPERM || errno == EACCES))
    {
        const int refused = errno;
        const int reading = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat status = {};
        const bool regular = reading >= 0 && ::fstat(reading, &status) == 0 && S_ISREG(status.st_mode);
        if (reading >= 0)
            ::close(reading);
        errno = refused;
        return regular ? Place::ReadOnly : Place::Unavailable;
    }
    if (descriptor < 0)
        return errno == ELOOP || errno == EISDIR ? Place::NotAFile : Place::Unavailable;
    struct stat status = {};
    const bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    if (regular)
        ::fchmod(descriptor, 0600);
    ::close(descriptor);
    if (!regular)
    {
        errno = EINVAL;
        return Place::NotAFile;
    }
    for (const char* suffix : {"-wal", "-shm"})
    {
        const int beside =
            ::open((file.string() + suffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (beside >= 0)
        {
            ::fchmod(beside, 0600);
            ::close(beside);
        }
    }
    return Place::Usable;
}

// The one code of SQLite's that says a file is not a database, or that its
// pages do not hold together; a busy, full or failing disk is none of them.
bool SaysDamaged(const std::exception& error)
{
    const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
    return sqlite && (sqlite->getErrorCode() == SQLITE_NOTADB || sqlite->getErrorCode() == SQLITE_CORRUPT);
}

bool SaysNotADatabase(const std::exception& error)
{
    const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
    return sqlite && sqlite->getErrorCode() == SQLITE_NOTADB;
}

// A write that failed for a reason that passes (a full or failing disk,
// another process's lock) may succeed later; one the store's own content
// refuses (a constraint, a schema that is not ours) never will.
bool Passes(const std::exception& error)
{
    const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
    if (!sqlite)
        return dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
    switch (sqlite->getErrorCode() & 0xff)
    {
    case SQLITE_FULL:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
        return true;
    default:
        return false;
    }
}

// False when SQLite's integrity check finds the database damaged; throws
// what keeps it from checking.
bool HoldsTogether(SQLite::Database& database)
{
    SQLite::Statement check(database, "PRAGMA quick_check(1)");
    return check.executeStep() && check.getColumn(0).getString() == "ok";
}

// A damaged database was confirmed so: by its code when it is not one, by
// the integrity check (opened afresh) when it says its pages are damaged.
bool ConfirmedDamaged(const std::filesystem::path& file, const std::exception& error)
{
    if (!SaysDamaged(error))
        return false;
    if (SaysNotADatabase(error))
        return true;
    try
    {
        SQLite::Database database(file.string(), SQLite::OPEN_READWRITE, 5000);
        return !HoldsTogether(database);
    }
    catch (const std::exception& again)
    {
        return SaysDamaged(again);
    }
}

std::string UtcStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc = {};
    gmtime_r(&now, &utc);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return stamp;
}

// Puts the store and its log and index files aside as "<file>.<why>-<UTC
// time>[-n]", a name none of an earlier put-aside has, so that none is ever
// renamed over; the name, empty when the store could not be moved.
std::string PutAside(const std::filesystem::path& file, const char* why = "damaged")
{
    const std::string stamp = file.string() + "." + why + "-" + UtcStamp();
    for (int n = 1; n < 1000; ++n)
    {
        const std::string aside = n == 1 ? stamp : stamp + "-" + std::to_string(n);
        std::error_code error;
        bool taken = false;
        for (const char* suffix : {"", "-wal", "-shm"})
            taken = taken || std::filesystem::symlink_status(aside + suffix, error).type() !=
                                 std::filesystem::file_type::not_found;
        if (taken)
            continue;
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
        {
            if (errno == EEXIST)
                continue;
            return std::string();
        }
        for (const char* suffix : {"-wal", "-shm"})
            ::renameat2(AT_FDCWD, (file.string() + suffix).c_str(), AT_FDCWD, (aside + suffix).c_str(),
                        RENAME_NOREPLACE);
        return aside;
    }
    return std::string();
}

// The record without what the budget cannot hold: the server still learns
// how the execution ended.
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

// Statements that commit together, within the caller's transaction when it
// holds one. SQLiteCpp's Savepoint rolls back without releasing, which
// leaves a transaction open where there was none.
class AllOrNothing
{
  public:
    explicit AllOrNothing(SQLite::Database& database) : m_database(database)
    {
        m_database.exec("SAVEPOINT all_or_nothing");
    }
    ~AllOrNothing()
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
    AllOrNothing(const AllOrNothing&) = delete;
    AllOrNothing& operator=(const AllOrNothing&) = delete;

    void Commit()
    {
        m_database.exec("RELEASE all_or_nothing");
        m_done = true;
    }

  private:
    SQLite::Database& m_database;
    bool m_done = false;
};

// The bytes of the rows a transaction removes wait for its vacuum; one
// that fails removed nothing.
class Removals
{
  public:
    explicit Removals(std::size_t& unreturned) : m_unreturned(unreturned), m_before(unreturned) {}
    ~Removals()
    {
        if (!m_committed)
            m_unreturned = m_before;
    }
    Removals(const Removals&) = delete;
    Removals& operator=(const Removals&) = delete;

    void Committed() { m_committed = true; }

  private:
    std::size_t& m_unreturned;
    const std::size_t m_before;
    bool m_committed = false;
};
} // namespace

struct ScriptOutbox::Opened
{
    std::unique_ptr<SQLite::Database> database;
    std::int64_t highest = 0;
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    bool readOnly = false;
    std::string whyReadOnly;
};

struct ScriptOutbox::Listeners
{
    std::mutex mutex;
    int last = 0;
    std::map<int, std::function<void(std::int64_t)>> calls;
};

namespace
{
// The version of Schema, the store's user_version; an earlier store of
// ours has 0 and the same tables.
constexpr int SchemaVersion = 1;

// A database that is not this store: put aside, never changed.
class NotOurs : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// The columns of each of a database's tables, SQLite's own left out.
std::map<std::string, std::vector<std::string>> Tables(SQLite::Database& database)
{
    std::map<std::string, std::vector<std::string>> tables;
    SQLite::Statement names(
        database, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (names.executeStep())
        tables[names.getColumn(0).getString()];
    for (auto& [name, columns] : tables)
    {
        SQLite::Statement info(database, "SELECT name FROM pragma_table_info(?)");
        info.bind(1, name);
        while (info.executeStep())
            columns.push_back(info.getColumn(0).getString());
    }
    return tables;
}

// Throws NotOurs for a database written by a later version or holding
// tables or columns the schema does not have; reads only.
int CheckSchema(SQLite::Database& database)
{
    const int version = database.execAndGet("PRAGMA user_version").getInt();
    if (version > SchemaVersion)
        throw NotOurs("its schema is version " + std::to_string(version) + ", this agent's " +
                      std::to_string(SchemaVersion));
    static const auto ours = []
    {
        SQLite::Database empty(":memory:", SQLite::OPEN_READWRITE);
        empty.exec(Schema);
        return Tables(empty);
    }();
    for (const auto& [name, columns] : Tables(database))
    {
        const auto our = ours.find(name);
        if (our == ours.end())
            throw NotOurs("it holds the table " + name + ", which the schema has not");
        if (columns != our->second)
            throw NotOurs("its table " + name + " has other columns than the schema's");
    }
    return version;
}

// The schema and settings of the store, and what an earlier run left
// unended answered; throws what keeps it from opening.
void Prepare(SQLite::Database& database)
{
    const int version = CheckSchema(database);
    // A crash of the process loses nothing that was committed; the
    // log makes the commit one write in the common case.
    // The file gives back the room of the rows that went (a new
    // database only: an existing one keeps its setting), and the log
    // is cut back after each checkpoint: the disk budget counts the
    // rows, and the files stay near them.
    database.exec("PRAGMA auto_vacuum = INCREMENTAL");
    database.exec("PRAGMA journal_mode = WAL");
    database.exec("PRAGMA synchronous = NORMAL");
    database.exec("PRAGMA journal_size_limit = " + std::to_string(LogLimit));
    // The log is written back into the database every 1 MiB (256
    // pages) rather than SQLite's 4 MiB: besides the one result being
    // written, it holds no more than it keeps between checkpoints.
    database.exec("PRAGMA wal_autocheckpoint = 256");
    if (version == SchemaVersion)
        return;
    // A new store, or an earlier one of ours brought up to date in place.
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    database.exec(Schema);
    database.exec("PRAGMA user_version = " + std::to_string(SchemaVersion));
    transaction.commit();
}

void EndInterrupted(SQLite::Database& database)
{
    const std::int64_t now = UnixNow();
    struct Change
    {
        const char* sql;
        const char* said;
    };
    // Set-based: the start costs the same whatever the rows.
    const Change changes[] = {
        {"UPDATE records SET phase = 2, state = 3, exit_code = -1, end_time = :now, trimmed = 0, "
         "bytes = bytes - length(output) + length(:notStarted), output = :notStarted "
         "WHERE kind = 0 AND phase = 0",
         "automation ad-hoc execution(s) waiting for a place at the last stop are reported stopped, not run"},
        {"UPDATE records SET phase = 2, state = 1, exit_code = -1, end_time = :now, trimmed = 1, "
         "bytes = bytes - length(output) + length(:crash), output = :crash WHERE kind = 0 AND phase = 1",
         "automation ad-hoc execution(s) running when the agent last ended are reported ended by it"},
        {"UPDATE records SET phase = 2, sequence = MAX(sequence, 1), exit_code = :notExecuted, task_ended = "
         "1, "
         "bytes = bytes - length(output) + length(:notStarted), output = :notStarted "
         "WHERE kind = 1 AND phase = 0",
         "automation task(s) waiting for a place at the last stop are reported ended, not run"},
        {"UPDATE records SET phase = 2, exit_code = :crashStatus, task_ended = 1, trimmed = 1, "
         "bytes = bytes - length(output) + length(:crash), output = :crash WHERE kind = 1 AND phase = 1",
         "automation task(s) running when the agent last ended are reported ended by it"},
    };
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
    // Their output variables have no values: the script never left any.
    database.exec("UPDATE variables SET lost = 1, value = x'' WHERE is_output = 1 AND record IN "
                  "(SELECT id FROM records WHERE kind = 0 AND phase = 1)");
    std::vector<std::pair<int, const char*>> ended;
    for (const Change& change : changes)
    {
        SQLite::Statement update(database, change.sql);
        const auto bind = [&update](const char* name, auto value)
        {
            if (const int index = update.getIndex(name); index > 0)
                update.bind(index, value);
        };
        bind(":now", now);
        bind(":notStarted", ScriptOutbox::NotStartedOutput);
        bind(":crash", ScriptOutbox::CrashOutput);
        bind(":notExecuted", static_cast<int>(ScriptOutbox::NotExecutedStatus));
        bind(":crashStatus", static_cast<int>(ScriptOutbox::CrashStatus));
        if (const int count = update.exec(); count > 0)
            ended.emplace_back(count, change.said);
    }
    transaction.commit();
    for (const auto& [count, said] : ended)
        OVIK_LOG(warning) << count << " " << said;
}
} // namespace

ScriptOutbox::ScriptOutbox(std::filesystem::path file, std::shared_ptr<ScriptOutputs> outputs)
    : m_file(std::move(file)), m_outputs(std::move(outputs)), m_listeners(std::make_shared<Listeners>())
{
    Open(true);
    if (m_outputs)
        m_outputs->ShareBudgetWith(this);
    m_keeper = std::thread(&ScriptOutbox::KeepStore, this);
}

ScriptOutbox::~ScriptOutbox()
{
    if (m_outputs)
        m_outputs->ShareBudgetWith(nullptr);
    {
        const auto lock = Turn();
        m_ending = true;
    }
    m_keeperWake.notify_all();
    if (m_keeper.joinable())
        m_keeper.join();
    WriteHeldNow();
}

bool ScriptOutbox::Open(bool first)
{
    Opened opened;
    std::string why;
    // At most one put-aside an attempt: a new file SQLite cannot use either
    // is no store's fault.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        bool damaged = false;
        bool foreign = false;
        try
        {
            std::error_code ignored;
            std::filesystem::create_directories(m_file.parent_path(), ignored);
            const Place place = PrepareFile(m_file);
            if (place == Place::ReadOnly)
            {
                opened.whyReadOnly = std::strerror(errno);
                auto database = std::make_unique<SQLite::Database>(
                    m_file.string(), SQLite::OPEN_READONLY, first ? BusyMilliseconds : LaterBusyMilliseconds);
                CheckSchema(*database);
                SQLite::Statement last(*database, "SELECT COALESCE(MAX(id), 0), COALESCE(SUM(phase = 2), 0), "
                                                  "COALESCE(SUM(bytes), 0) FROM records");
                if (last.executeStep())
                {
                    opened.highest = last.getColumn(0).getInt64();
                    opened.rows = last.getColumn(1).getInt64();
                    opened.bytes = static_cast<std::size_t>(last.getColumn(2).getInt64());
                }
                last.reset();
                opened.database = std::move(database);
                opened.readOnly = true;
                break;
            }
            if (place != Place::Usable)
            {
                damaged = place == Place::NotAFile;
                throw std::runtime_error(std::string(damaged ? "not a file: " : "cannot open the file: ") +
                                         std::strerror(errno));
            }
            auto database = std::make_unique<SQLite::Database>(
                m_file.string(), SQLite::OPEN_READWRITE, first ? BusyMilliseconds : LaterBusyMilliseconds);
            Prepare(*database);
            EndInterrupted(*database);
            SQLite::Statement last(*database,
                                   "SELECT COALESCE(MAX(id), 0), COALESCE(SUM(phase < 3), 0), "
                                   "COALESCE(SUM(bytes), 0) FROM records INDEXED BY records_by_phase");
            if (last.executeStep())
            {
                opened.highest = last.getColumn(0).getInt64();
                opened.rows = last.getColumn(1).getInt64();
                opened.bytes = static_cast<std::size_t>(last.getColumn(2).getInt64());
            }
            last.reset();
            database->setBusyTimeout(BusyMilliseconds);
            opened.database = std::move(database);
            break;
        }
        catch (const NotOurs& error)
        {
            why = error.what();
            foreign = true;
        }
        catch (const std::exception& error)
        {
            why = error.what();
            damaged = damaged || ConfirmedDamaged(m_file, error);
        }
        if (foreign && attempt == 0)
        {
            const std::string aside = PutAside(m_file, "foreign");
            // One that cannot be put aside is tried again in the background: said once.
            if (!aside.empty() || first || m_failedOpens == 0)
                OVIK_LOG(error) << "The script outbox " << Util::LogSafeText(m_file.string())
                                << " is not the agent's store (" << Util::LogSafeText(why) << "): "
                                << (aside.empty() ? std::string("it could not be put aside, and is tried "
                                                                "again until it can be")
                                                  : "it is put aside, unchanged, as " +
                                                        Util::LogSafeText(aside) + " and a new one made");
            continue;
        }
        if (!damaged || attempt > 0)
            break;
        const std::string aside = PutAside(m_file);
        OVIK_LOG(error) << "The script outbox " << Util::LogSafeText(m_file.string()) << " cannot be opened ("
                        << Util::LogSafeText(why) << "): it is damaged; "
                        << (aside.empty() ? std::string("it could not be put aside")
                                          : "it is put aside as " + Util::LogSafeText(aside))
                        << " and a new one made";
    }
    if (!opened.database)
    {
        // Said once: the attempts go on in the background.
        if (first || m_failedOpens == 0)
            OVIK_LOG(error) << "The script outbox " << Util::LogSafeText(m_file.string())
                            << " cannot be opened (" << Util::LogSafeText(why)
                            << "); it is tried again until it opens, and what scripts owe the server is "
                               "held in memory meanwhile";
        else
            OVIK_LOG(debug) << "The script outbox still cannot be opened (" << Util::LogSafeText(why) << ")";
        ++m_failedOpens;
        return false;
    }
    std::size_t held = 0;
    {
        const auto lock = Turn();
        held = m_held.size();
        Install(opened);
    }
    if (opened.readOnly)
    {
        OVIK_LOG(error) << "The script outbox " << Util::LogSafeText(m_file.string())
                        << " can be read but not written (" << Util::LogSafeText(opened.whyReadOnly)
                        << "): its " << opened.rows
                        << " ended record(s) are offered, and new results are held in memory until it "
                           "can be written; a stop before then loses them";
        return true;
    }
    if (opened.rows > 0)
        OVIK_LOG(info) << "The script outbox holds " << opened.rows << " record(s) of an earlier run ("
                       << opened.bytes << " bytes); they are offered again";
    if (m_failedOpens > 0)
    {
        OVIK_LOG(info) << "The script outbox " << Util::LogSafeText(m_file.string()) << " is open after "
                       << m_failedOpens << " failed attempt(s); the " << held
                       << " record(s) held in memory meanwhile are kept in it";
        m_failedOpens = 0;
        const std::lock_guard<std::mutex> lock(m_listeners->mutex);
        for (const auto& [number, call] : m_listeners->calls)
            call(m_leftByEarlierRun);
    }
    return true;
}

void ScriptOutbox::Install(Opened& opened)
{
    m_database = std::move(opened.database);
    m_readOnly = opened.readOnly;
    // What went while it could only be read goes now.
    if (!m_readOnly && !m_gone.empty())
    {
        try
        {
            SQLite::Transaction transaction(*m_database, SQLite::TransactionBehavior::IMMEDIATE);
            for (const auto& [id, removed] : m_gone)
                if (removed)
                    Delete(id);
                else
                {
                    SQLite::Statement update(*m_database,
                                             "UPDATE records SET phase = 3 WHERE id = ? AND phase = 2");
                    update.bind(1, static_cast<std::int64_t>(id));
                    update.exec();
                }
            transaction.commit();
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(warning) << "Could not remove what the server took from the script outbox ("
                              << Util::LogSafeText(error.what()) << "); it may be sent again";
        }
        m_gone.clear();
    }
    // Ids the records of this run had stay theirs, a new database's included.
    if (m_highestId > opened.highest && !m_readOnly)
    {
        try
        {
            SQLite::Statement sequence(*m_database,
                                       "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = 'records'");
            sequence.bind(1, static_cast<std::int64_t>(m_highestId));
            if (sequence.exec() == 0)
            {
                SQLite::Statement first(*m_database,
                                        "INSERT INTO sqlite_sequence (name, seq) VALUES ('records', ?)");
                first.bind(1, static_cast<std::int64_t>(m_highestId));
                first.exec();
            }
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(warning) << "The script outbox could not keep its ids apart from those of the one it "
                                 "replaces ("
                              << Util::LogSafeText(error.what()) << ")";
        }
    }
    m_highestId = std::max(m_highestId, opened.highest);
    if (m_leftByEarlierRun == 0)
        m_leftByEarlierRun = opened.highest;
    if (m_outputs)
        m_outputs->ReserveAnyway(opened.bytes);
    m_counted += opened.bytes;
    // What a crash left between a removal and its vacuum.
    m_vacuumDue = !m_readOnly;
    m_keeperWake.notify_all();
    m_toldHeld = false;
    if (!m_readOnly)
        WriteHeld(false);
}

void ScriptOutbox::CheckDamage(const std::exception& error)
{
    if (!m_database || !SaysDamaged(error))
        return;
    bool damaged = SaysNotADatabase(error);
    if (!damaged)
        try
        {
            damaged = !HoldsTogether(*m_database);
        }
        catch (const std::exception& again)
        {
            damaged = SaysDamaged(again);
        }
    if (!damaged)
        return;
    m_database.reset();
    // Its rows are gone with it, and what waited for its vacuum.
    Release(m_counted);
    m_unreturned = 0;
    m_vacuumDue = false;
    const std::string aside = PutAside(m_file);
    OVIK_LOG(error) << "The script outbox " << Util::LogSafeText(m_file.string()) << " is damaged ("
                    << Util::LogSafeText(error.what()) << "); "
                    << (aside.empty() ? std::string("it could not be put aside")
                                      : "it is put aside as " + Util::LogSafeText(aside))
                    << " and a new one made: the results it held are not sent";
    // The keeper makes the new one: the caller holds the lock.
    if (m_failedOpens == 0)
        m_failedOpens = 1;
    m_keeperWake.notify_all();
}

void ScriptOutbox::KeepStore()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_ending)
    {
        if (!m_database)
        {
            lock.unlock();
            const bool open = Open(false);
            lock.lock();
            if (!open)
                m_keeperWake.wait_for(lock, OpenPause, [this] { return m_ending; });
            continue;
        }
        if (m_readOnly)
        {
            // Opened for writing once it can be: what was held meanwhile goes in.
            if (!m_keeperWake.wait_for(lock, OpenPause, [this] { return m_ending; }) &&
                PrepareFile(m_file) == Place::Usable)
            {
                m_database.reset();
                m_readOnly = false;
                Release(m_counted);
                ++m_failedOpens;
            }
            continue;
        }
        if (m_vacuumDue)
        {
            VacuumInSteps(lock);
            continue;
        }
        if (!m_held.empty())
        {
            if (!m_keeperWake.wait_for(lock, HeldPause,
                                       [this] { return m_ending || !m_database || m_held.empty(); }))
            {
                m_database->setBusyTimeout(HeldBusyMilliseconds);
                WriteHeld(true);
                if (m_database)
                    m_database->setBusyTimeout(BusyMilliseconds);
            }
            continue;
        }
        m_keeperWake.wait(lock, [this] { return m_ending || m_vacuumDue || !m_database || !m_held.empty(); });
    }
}

std::shared_ptr<void> ScriptOutbox::WhenOpened(std::function<void(std::int64_t)> opened)
{
    const auto listeners = m_listeners;
    int number = 0;
    {
        const std::lock_guard<std::mutex> lock(listeners->mutex);
        number = ++listeners->last;
        listeners->calls.emplace(number, std::move(opened));
    }
    return std::shared_ptr<void>(nullptr,
                                 [listeners, number](void*)
                                 {
                                     const std::lock_guard<std::mutex> lock(listeners->mutex);
                                     listeners->calls.erase(number);
                                 });
}

void ScriptOutbox::VacuumSoon()
{
    if (m_vacuumDue)
        m_keeperWake.notify_all();
}

std::unique_lock<std::mutex> ScriptOutbox::Turn() const
{
    ++m_waiting;
    std::unique_lock<std::mutex> lock(m_mutex);
    --m_waiting;
    return lock;
}

std::unique_lock<std::mutex> ScriptOutbox::TurnUntil(std::chrono::steady_clock::time_point until) const
{
    ++m_waiting;
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    // A timed mutex would not serve the keeper's condition variable; the
    // stop's one wait polls instead.
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < until)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    --m_waiting;
    return lock;
}

void ScriptOutbox::VacuumInSteps(std::unique_lock<std::mutex>& lock)
{
    ++m_vacuuming;
    while (m_database && VacuumStep())
    {
        lock.unlock();
        // Those waiting for the lock go first (a bounded wait): a mutex
        // would let the next step take it again at once.
        for (int i = 0; i < 1000 && m_waiting > 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        lock.lock();
    }
    --m_vacuuming;
    m_keeperWake.notify_all();
}

bool ScriptOutbox::VacuumStep()
{
    if (!m_vacuumDue)
        return false;
    try
    {
        // A few pages at a time: the pages moved into the room of the removed
        // ones go through the log, and the checkpoint at the end writes them
        // back and cuts the file, so the log never holds a whole output
        // beside a file that still has its room.
        SQLite::Statement free(*m_database, "PRAGMA freelist_count");
        const std::int64_t left = free.executeStep() ? free.getColumn(0).getInt64() : 0;
        free.reset();
        if (left > 0)
        {
            m_database->exec("PRAGMA incremental_vacuum(" + std::to_string(VacuumStepPages) + ")");
            // A file made without incremental vacuum keeps its free pages for newer rows.
            if ((free.executeStep() ? free.getColumn(0).getInt64() : 0) < left)
                return true;
            free.reset();
        }
        m_database->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(debug) << "The script outbox could not give back free room: "
                        << Util::LogSafeText(error.what());
    }
    m_vacuumDue = false;
    Release(m_unreturned);
    m_unreturned = 0;
    return false;
}

void ScriptOutbox::WaitForVacuum() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_keeperWake.wait(lock, [this] { return m_ending || !m_database || (!m_vacuumDue && m_vacuuming == 0); });
}

bool ScriptOutbox::IsOpen() const
{
    const auto lock = Turn();
    return m_database != nullptr;
}

void ScriptOutbox::Release(std::size_t bytes)
{
    bytes = std::min(bytes, m_counted);
    m_counted -= bytes;
    if (m_outputs && bytes > 0)
        m_outputs->Release(bytes);
}

bool ScriptOutbox::Reserve(std::size_t size, std::int64_t keep, Reservation& made,
                           const std::vector<const OutputFile*>& copies)
{
    if (!m_outputs)
        return true;
    for (;;)
    {
        // The pages of removed rows are the first a newer one takes.
        const std::size_t taken = std::min(size, m_unreturned);
        if (taken == size || m_outputs->Reserve(size - taken, copies))
        {
            m_unreturned -= taken;
            made.fromUnreturned += taken;
            made.fromBudget += size - taken;
            m_counted += size - taken;
            return true;
        }
        if (!DropOldest(keep, size - taken))
            return false;
    }
}

void ScriptOutbox::GiveBack(const Reservation& made)
{
    // The pages it would have taken are still free; the budget's bytes were never written.
    m_unreturned += made.fromUnreturned;
    if (made.fromUnreturned > 0)
        m_vacuumDue = true;
    Release(made.fromBudget);
}

bool ScriptOutbox::DropOldest(std::int64_t keep, std::size_t needed)
{
    // The oldest delivered row makes room, else the oldest ended row of either kind.
    std::int64_t oldest = 0;
    for (const int phase : {OutboxRecord::Delivered, OutboxRecord::Ended})
    {
        for (const int kind : {OutboxRecord::AdHoc, OutboxRecord::Task})
        {
            SQLite::Statement query(*m_database, "SELECT id FROM records WHERE kind = ? AND phase = ? "
                                                 "AND id != ? ORDER BY id LIMIT 1");
            query.bind(1, kind);
            query.bind(2, phase);
            query.bind(3, static_cast<std::int64_t>(keep));
            if (query.executeStep())
            {
                const std::int64_t id = query.getColumn(0).getInt64();
                if (oldest == 0 || id < oldest)
                    oldest = id;
            }
        }
        if (oldest != 0 && phase == OutboxRecord::Delivered)
        {
            Delete(oldest);
            OVIK_LOG(debug) << "Record " << oldest
                            << " of the script outbox, which the server took, makes room";
            return true;
        }
    }
    if (oldest == 0)
        return false;
    SQLite::Statement read(*m_database, "SELECT kind, execution_id, uuid, task_id, task_execution_id, "
                                        "length(output) FROM records WHERE id = ?");
    read.bind(1, oldest);
    OutboxRecord dropped;
    std::int64_t bytes = 0;
    if (read.executeStep())
    {
        dropped.kind = read.getColumn(0).getInt();
        dropped.executionId = read.getColumn(1).getString();
        dropped.uuid = read.getColumn(2).getString();
        dropped.taskId = read.getColumn(3).getInt64();
        dropped.taskExecutionId = read.getColumn(4).getInt64();
        bytes = read.getColumn(5).getInt64();
    }
    read.reset();
    // An output much longer than the room needed keeps its start, as an
    // output read while the budget is held does: the result is not lost for
    // a smaller one. Cut by at least a mebibyte and a quarter of its text,
    // each rewrite of the text makes room for many: a running output asks
    // for its room a piece at a time.
    const auto cut = std::max<std::int64_t>(
        {static_cast<std::int64_t>(needed), static_cast<std::int64_t>(MinimumCut), bytes / 4});
    if (bytes >= 2 * cut)
    {
        // Its start goes into the pages its whole text leaves: rewritten in
        // place, the file and the log would hold both texts at once.
        SQLite::Statement start(*m_database, "SELECT substr(output, 1, ?) FROM records WHERE id = ?");
        start.bind(1, bytes - cut);
        start.bind(2, oldest);
        std::string kept;
        if (start.executeStep())
        {
            const SQLite::Column text = start.getColumn(0);
            kept.assign(static_cast<const char*>(text.getBlob()), static_cast<std::size_t>(text.getBytes()));
        }
        start.reset();
        AllOrNothing both(*m_database);
        SQLite::Statement clear(*m_database, "UPDATE records SET output = x'' WHERE id = ?");
        clear.bind(1, oldest);
        clear.exec();
        SQLite::Statement shorten(
            *m_database, "UPDATE records SET output = ?, trimmed = 1, bytes = bytes - ? WHERE id = ?");
        shorten.bindNoCopy(1, kept.data(), static_cast<int>(kept.size()));
        shorten.bind(2, cut);
        shorten.bind(3, oldest);
        shorten.exec();
        both.Commit();
        m_unreturned += static_cast<std::size_t>(cut);
        m_vacuumDue = true;
        OVIK_LOG(warning) << "The kept output of " << Describe(dropped) << " is cut to " << bytes - cut
                          << " bytes before the server took it: the script outputs on disk would pass "
                          << (m_outputs ? m_outputs->DiskBudget() : 0) << " bytes";
        return true;
    }
    Delete(oldest);
    OVIK_LOG(warning) << "The kept result of " << Describe(dropped) << " (" << bytes
                      << " bytes of output) is removed from the outbox before the server took it: "
                         "the script outputs on disk would pass "
                      << (m_outputs ? m_outputs->DiskBudget() : 0) << " bytes";
    return true;
}

bool ScriptOutbox::GiveUpOldest(std::size_t needed)
{
    auto lock = Turn();
    if (!m_database || m_readOnly)
        return false;
    try
    {
        SQLite::Transaction transaction(*m_database, SQLite::TransactionBehavior::IMMEDIATE);
        Removals removals(m_unreturned);
        if (!DropOldest(0, needed))
            return false;
        transaction.commit();
        removals.Committed();
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not make room in the script outbox (" << Util::LogSafeText(error.what())
                          << ")";
        CheckDamage(error);
        return false;
    }
    // The running output asks again once the budget has the bytes back:
    // given back here, on its own thread.
    VacuumInSteps(lock);
    return true;
}

std::int64_t ScriptOutbox::Write(std::int64_t id, const OutboxRecord& record, std::size_t bytes)
{
    SQLite::Transaction transaction(*m_database, SQLite::TransactionBehavior::IMMEDIATE);
    Removals removals(m_unreturned);
    if (id != 0)
    {
        // The new text takes the pages the old one leaves, rather than new ones beside them.
        SQLite::Statement clear(*m_database, "UPDATE records SET output = x'' WHERE id = ?");
        clear.bind(1, static_cast<std::int64_t>(id));
        clear.exec();
    }
    std::unique_ptr<SQLite::Statement> write;
    if (id == 0)
        write = std::make_unique<SQLite::Statement>(
            *m_database,
            "INSERT INTO records (kind, phase, account_id, execution_id, uuid, start_time, "
            "end_time, state, exit_code, trimmed, task_id, task_execution_id, sequence, task_ended, "
            "bytes, output) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    else
        write = std::make_unique<SQLite::Statement>(
            *m_database,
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
        id = m_database->getLastInsertRowid();
    m_highestId = std::max(m_highestId, id);
    SQLite::Statement clear(*m_database, "DELETE FROM variables WHERE record = ?");
    clear.bind(1, static_cast<std::int64_t>(id));
    clear.exec();
    SQLite::Statement variable(*m_database, "INSERT INTO variables VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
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
        SQLite::Statement markers(*m_database,
                                  "SELECT id, bytes FROM records WHERE kind = 1 AND phase < 2 AND "
                                  "task_id = ? AND task_execution_id = ?");
        markers.bind(1, static_cast<std::int64_t>(record.taskId));
        markers.bind(2, static_cast<std::int64_t>(record.taskExecutionId));
        std::vector<std::int64_t> ids;
        while (markers.executeStep())
            ids.push_back(markers.getColumn(0).getInt64());
        markers.reset();
        for (const std::int64_t marker : ids)
            Delete(marker);
    }
    transaction.commit();
    removals.Committed();
    // The checkpoint left the text of a long row in the log as well: emptied,
    // the log holds no second copy of it until the next write.
    if (bytes > LogLimit)
    {
        try
        {
            m_database->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(debug) << "The script outbox could not empty its log: "
                            << Util::LogSafeText(error.what());
        }
    }
    return id;
}

bool ScriptOutbox::Delete(std::int64_t id)
{
    SQLite::Statement bytes(*m_database, "SELECT bytes FROM records WHERE id = ?");
    bytes.bind(1, static_cast<std::int64_t>(id));
    if (!bytes.executeStep())
        return false;
    const auto size = static_cast<std::size_t>(bytes.getColumn(0).getInt64());
    bytes.reset();
    // A row making room for a newer one is removed outside a transaction:
    // a crash between the two would leave its values behind for good.
    AllOrNothing both(*m_database);
    SQLite::Statement remove(*m_database, "DELETE FROM records WHERE id = ?");
    remove.bind(1, static_cast<std::int64_t>(id));
    remove.exec();
    SQLite::Statement variables(*m_database, "DELETE FROM variables WHERE record = ?");
    variables.bind(1, static_cast<std::int64_t>(id));
    variables.exec();
    both.Commit();
    m_unreturned += size;
    m_vacuumDue = true;
    return true;
}

std::int64_t ScriptOutbox::Add(const OutboxRecord& record, const std::string& what, bool* whole,
                               const std::vector<const OutputFile*>& copies)
{
    return Replace(0, record, what, whole, copies);
}

std::int64_t ScriptOutbox::Replace(std::int64_t id, const OutboxRecord& record, const std::string& what,
                                   bool* whole, const std::vector<const OutputFile*>& copies)
{
    const auto lock = Turn();
    bool ignored = false;
    bool& kept = whole ? *whole : ignored;
    kept = false;
    id = Resolve(id);
    // While the store refuses writes, this one waits behind those it
    // refused, in the order they came, rather than wait for the store's lock
    // once more: the keeper tries again a few times a second.
    if (!m_database || m_readOnly || id < 0 || !m_held.empty())
        return Hold(id, record, what, kept);
    std::string failure;
    bool passing = false;
    const std::int64_t written = Keep(id, record, what, kept, copies, failure, passing);
    VacuumSoon();
    if (written != 0 || failure.empty())
        return written;
    // A damaged store was put aside meanwhile: the record goes into the new one.
    if (!m_database)
        return Hold(0, record, what, kept);
    if (!passing)
    {
        OVIK_LOG(warning) << "Could not keep the result of " << what << " in the script outbox ("
                          << Util::LogSafeText(failure) << "); a stop before it is sent loses it";
        return 0;
    }
    if (!m_toldRefused)
        OVIK_LOG(warning) << "The script outbox could not take the result of " << what << " ("
                          << Util::LogSafeText(failure)
                          << "); it is held in memory and written once the outbox takes writes again";
    else
        OVIK_LOG(debug) << "The script outbox still refuses writes (" << Util::LogSafeText(failure)
                        << "): the result of " << what << " is held in memory";
    m_toldRefused = true;
    return Hold(id, record, what, kept);
}

std::int64_t ScriptOutbox::Keep(std::int64_t id, const OutboxRecord& record, const std::string& what,
                                bool& kept, const std::vector<const OutputFile*>& copies,
                                std::string& failure, bool& passing)
{
    failure.clear();
    passing = false;
    Reservation reserved;
    try
    {
        std::size_t old = 0;
        if (id != 0)
        {
            SQLite::Statement bytes(*m_database, "SELECT bytes FROM records WHERE id = ?");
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
            {
                m_unreturned += old - now;
                m_vacuumDue = true;
            }
        };
        // Its old row's room counts for it: given back once the new one is in.
        // One the whole budget cannot hold takes no other row's room.
        const bool fits = !m_outputs || size <= m_outputs->DiskBudget();
        if (!fits || (size > old && !Reserve(size - old, id, reserved, copies)))
        {
            const OutboxRecord smaller = WithoutOutput(record);
            size = RecordBytes(smaller);
            OVIK_LOG(warning) << "The output and values of " << what << " (" << record.output.size()
                              << " bytes) are not kept: the script outputs on disk would pass their budget; "
                                 "it is kept without them";
            if (size > old && !Reserve(size - old, id, reserved))
            {
                OVIK_LOG(warning) << "The result of " << what
                                  << " is not kept: the outputs still to be sent hold the disk budget";
                return 0;
            }
            const std::int64_t written = Write(id, smaller, size);
            giveBackTheRest(size);
            return written;
        }
        const std::int64_t written = Write(id, record, size);
        giveBackTheRest(size);
        kept = true;
        return written;
    }
    catch (const std::exception& error)
    {
        GiveBack(reserved);
        failure = error.what();
        if (failure.empty())
            failure = "unknown error";
        passing = Passes(error);
        CheckDamage(error);
        return 0;
    }
}

std::int64_t ScriptOutbox::Hold(std::int64_t id, const OutboxRecord& record, const std::string& what,
                                bool& kept)
{
    auto held = id < 0 ? m_held.find(id) : m_held.end();
    const std::size_t old = held != m_held.end() ? held->second.bytes : 0;
    // Made, not assigned: an assigned empty text would keep the memory of the output.
    const bool tooLarge = RecordBytes(record) > HeldLimit;
    OutboxRecord row = tooLarge ? WithoutOutput(record) : record;
    std::size_t size = RecordBytes(row);
    if (tooLarge)
    {
        OVIK_LOG(warning) << "The output and values of " << what << " (" << record.output.size()
                          << " bytes) are not held: the records held in memory until the script outbox "
                             "takes them would pass "
                          << HeldLimit << " bytes; it is held without them";
    }
    else
        kept = true;
    // Past the budget the oldest held give up their output and values first:
    // the server still learns how each ended.
    for (auto oldest = m_held.rbegin(); m_heldBytes - old + size > HeldLimit && oldest != m_held.rend();
         ++oldest)
    {
        Held& each = oldest->second;
        if (oldest->first == id || (each.record.output.empty() && each.record.variables.empty()))
            continue;
        const std::size_t before = each.record.output.size();
        // Swapped: the old record, its output with it, goes at the end of the scope.
        OutboxRecord without = WithoutOutput(each.record);
        std::swap(each.record, without);
        const std::size_t smaller = RecordBytes(each.record);
        m_heldBytes -= each.bytes - smaller;
        each.bytes = smaller;
        OVIK_LOG(warning) << "The output and values of " << Describe(each.record) << " (" << before
                          << " bytes) are no longer held: the records held in memory until the script "
                             "outbox takes them would pass "
                          << HeldLimit << " bytes; it is held without them";
    }
    if (m_database)
        OVIK_LOG(debug) << "The result of " << what << " is held in memory until the script outbox takes it";
    else if (!m_toldHeld)
        OVIK_LOG(warning) << "The result of " << what
                          << " is held in memory until the script outbox can be opened; a stop before then "
                             "loses it";
    else
        OVIK_LOG(debug) << "The result of " << what << " is held in memory until the script outbox opens";
    m_toldHeld = m_toldHeld || !m_database;
    if (held == m_held.end())
    {
        held = m_held.emplace(--m_lastHeld, Held()).first;
        m_heldCount = m_held.size();
        if (id > 0)
        {
            held->second.replaces = id;
            m_replacing[id] = held->first;
        }
    }
    m_heldBytes = m_heldBytes - old + size;
    row.id = held->first;
    held->second.record = std::move(row);
    held->second.bytes = size;
    const OutboxRecord& ended = held->second.record;
    // An ended task takes the place of its waiting or running row.
    for (auto other = m_held.begin(); other != m_held.end();)
        if (other != held && EndsTaskOf(ended, other->second.record))
            Forget(other++);
        else
            ++other;
    // The keeper writes it once the store takes writes again.
    m_keeperWake.notify_all();
    return held->first;
}

void ScriptOutbox::Forget(std::map<std::int64_t, Held>::iterator held)
{
    m_heldBytes -= held->second.bytes;
    if (held->second.replaces != 0)
        m_replacing.erase(held->second.replaces);
    m_held.erase(held);
    m_heldCount = m_held.size();
}

bool ScriptOutbox::WriteHeld(bool quietly, std::chrono::steady_clock::time_point until)
{
    std::size_t written = 0;
    std::size_t lost = 0;
    std::string failure;
    // Oldest first, as they came.
    while (m_database && !m_held.empty())
    {
        if (until != std::chrono::steady_clock::time_point::max())
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
            {
                failure = "the time ran out";
                break;
            }
            m_database->setBusyTimeout(
                static_cast<int>(std::min<std::int64_t>(left.count(), LaterBusyMilliseconds)));
        }
        const auto held = std::prev(m_held.end());
        bool kept = false;
        bool passing = false;
        const std::int64_t id = Keep(held->second.replaces, held->second.record,
                                     Describe(held->second.record), kept, {}, failure, passing);
        if (id == 0 && !failure.empty() && passing && m_database)
            break;
        if (id != 0)
        {
            m_moved[held->first] = id;
            ++written;
        }
        else if (!failure.empty())
        {
            // The store turned out damaged and was put aside: the keeper
            // writes the rest into the new one.
            if (!m_database)
                break;
            OVIK_LOG(warning) << "Could not keep the result of " << Describe(held->second.record)
                              << " in the script outbox (" << Util::LogSafeText(failure)
                              << "); a stop before it is sent loses it";
            ++lost;
        }
        else
            ++lost;
        Forget(held);
    }
    VacuumSoon();
    if (written > 0 && m_toldRefused)
        OVIK_LOG(info) << "The script outbox takes writes again: " << written
                       << " record(s) held in memory meanwhile are written to it";
    else if (written > 0)
        OVIK_LOG(debug) << written << " record(s) held in memory are written to the script outbox";
    if (m_held.empty())
    {
        m_toldRefused = false;
        return true;
    }
    if (!quietly || written > 0 || lost > 0)
        OVIK_LOG(debug) << "The script outbox still refuses writes (" << Util::LogSafeText(failure) << "); "
                        << m_held.size() << " record(s) stay held in memory";
    return false;
}

bool ScriptOutbox::WriteHeldNow(std::chrono::steady_clock::time_point until)
{
    const auto lock = TurnUntil(until);
    if (!lock.owns_lock())
    {
        // A write that waits for the store holds the lock past the stop's
        // time; the records it would have written after it are counted apart.
        if (const std::size_t held = m_heldCount.load(); held > 0)
        {
            OVIK_LOG(error) << "The agent ends with " << held
                            << " result(s) that the script outbox could not take held in memory: its time "
                               "ran out while a write waited for the store; they are lost";
            return false;
        }
        return true;
    }
    if (m_held.empty())
        return true;
    bool late = false;
    if (m_database)
    {
        // Within the stop's time: its hard end comes at a fixed moment.
        m_database->setBusyTimeout(LaterBusyMilliseconds);
        WriteHeld(false, until);
        if (m_database)
            m_database->setBusyTimeout(BusyMilliseconds);
        late = std::chrono::steady_clock::now() >= until;
    }
    if (m_held.empty())
        return true;
    OVIK_LOG(error) << "The agent ends with " << m_held.size()
                    << " result(s) that the script outbox could not take held in memory: "
                    << (!m_database ? "it cannot be opened"
                        : late      ? "its time ran out"
                                    : "it refuses writes")
                    << "; they are lost";
    return false;
}

bool ScriptOutbox::Gone(std::int64_t id) const
{
    const auto gone = m_gone.find(id);
    return gone != m_gone.end() && gone->second;
}

std::int64_t ScriptOutbox::Resolve(std::int64_t id) const
{
    if (id < 0)
        if (const auto moved = m_moved.find(id); moved != m_moved.end())
            id = moved->second;
    if (id > 0)
        if (const auto replacing = m_replacing.find(id); replacing != m_replacing.end())
            id = replacing->second;
    return id;
}

void ScriptOutbox::Remove(std::int64_t id)
{
    if (id == 0)
        return;
    const auto lock = Turn();
    id = Resolve(id);
    if (const auto held = m_held.find(id); held != m_held.end())
    {
        // The older state the store holds goes with it.
        id = held->second.replaces;
        Forget(held);
    }
    if (!m_database || id <= 0)
        return;
    if (m_readOnly)
    {
        m_gone[id] = true;
        return;
    }
    try
    {
        SQLite::Transaction transaction(*m_database, SQLite::TransactionBehavior::IMMEDIATE);
        Removals removals(m_unreturned);
        Delete(id);
        transaction.commit();
        removals.Committed();
        VacuumSoon();
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not remove record " << id << " from the script outbox ("
                          << Util::LogSafeText(error.what()) << "); it may be sent again";
        CheckDamage(error);
    }
}

void ScriptOutbox::MarkDelivered(std::int64_t id)
{
    const auto lock = Turn();
    id = Resolve(id);
    if (const auto held = m_held.find(id); held != m_held.end())
    {
        if (held->second.record.phase == OutboxRecord::Ended)
            held->second.record.phase = OutboxRecord::Delivered;
        return;
    }
    if (!m_database || id == 0)
        return;
    if (m_readOnly)
    {
        m_gone.emplace(id, false);
        return;
    }
    try
    {
        SQLite::Statement update(*m_database, "UPDATE records SET phase = 3 WHERE id = ? AND phase = 2");
        update.bind(1, static_cast<std::int64_t>(id));
        update.exec();
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not mark record " << id << " of the script outbox as taken ("
                          << Util::LogSafeText(error.what()) << "); it may be sent again";
        CheckDamage(error);
    }
}

void ScriptOutbox::RemoveTask(std::int64_t taskId, std::int64_t executionId)
{
    const auto lock = Turn();
    for (auto held = m_held.begin(); held != m_held.end();)
        if (held->second.record.kind == OutboxRecord::Task && held->second.record.taskId == taskId &&
            held->second.record.taskExecutionId == executionId)
            Forget(held++);
        else
            ++held;
    if (!m_database)
        return;
    try
    {
        SQLite::Statement rows(*m_database, "SELECT id FROM records WHERE kind = 1 AND task_id = ? AND "
                                            "task_execution_id = ?");
        rows.bind(1, static_cast<std::int64_t>(taskId));
        rows.bind(2, static_cast<std::int64_t>(executionId));
        std::vector<std::int64_t> ids;
        while (rows.executeStep())
            ids.push_back(rows.getColumn(0).getInt64());
        rows.reset();
        if (m_readOnly)
        {
            for (const std::int64_t id : ids)
                m_gone[id] = true;
            return;
        }
        SQLite::Transaction transaction(*m_database, SQLite::TransactionBehavior::IMMEDIATE);
        Removals removals(m_unreturned);
        for (const std::int64_t id : ids)
            Delete(id);
        transaction.commit();
        removals.Committed();
        VacuumSoon();
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not remove the records of a stopped task from the script outbox ("
                          << Util::LogSafeText(error.what()) << ")";
        CheckDamage(error);
    }
}

bool ScriptOutbox::Contains(std::int64_t id) const
{
    const auto lock = Turn();
    id = Resolve(id);
    if (id < 0)
        return m_held.count(id) > 0;
    if (!m_database || id == 0 || Gone(id))
        return false;
    try
    {
        SQLite::Statement query(*m_database, "SELECT 1 FROM records WHERE id = ?");
        query.bind(1, static_cast<std::int64_t>(id));
        return query.executeStep();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::optional<OutboxRecord> ScriptOutbox::Read(std::int64_t id) const
{
    const auto lock = Turn();
    id = Resolve(id);
    if (id < 0)
    {
        const auto held = m_held.find(id);
        return held != m_held.end() ? std::optional<OutboxRecord>(held->second.record) : std::nullopt;
    }
    if (!m_database || Gone(id))
        return std::nullopt;
    try
    {
        SQLite::Statement query(*m_database,
                                std::string("SELECT ") + RecordColumns + " FROM records WHERE id = ?");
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
        SQLite::Statement variables(*m_database,
                                    "SELECT id, name, data_type, is_output, lost, value FROM variables "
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
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not read record " << id << " of the script outbox ("
                          << Util::LogSafeText(error.what()) << ")";
        const_cast<ScriptOutbox*>(this)->CheckDamage(error);
        return std::nullopt;
    }
}

std::vector<std::int64_t> ScriptOutbox::Ended(int kind, std::int64_t after, std::int64_t upTo,
                                              std::size_t limit) const
{
    std::vector<std::int64_t> ids;
    const auto lock = Turn();
    if (!m_database)
        return ids;
    try
    {
        SQLite::Statement query(*m_database, "SELECT id FROM records WHERE kind = ? AND phase = 2 AND id > ? "
                                             "AND id <= ? ORDER BY id LIMIT ?");
        query.bind(1, kind);
        query.bind(2, static_cast<std::int64_t>(after));
        query.bind(3, static_cast<std::int64_t>(upTo));
        query.bind(4, static_cast<std::int64_t>(limit));
        while (query.executeStep())
            ids.push_back(query.getColumn(0).getInt64());
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not read the script outbox (" << Util::LogSafeText(error.what()) << ")";
        const_cast<ScriptOutbox*>(this)->CheckDamage(error);
    }
    return ids;
}

std::int64_t ScriptOutbox::FindAdHoc(const std::string& accountId, const std::string& executionId) const
{
    const auto lock = Turn();
    // The newest first, as in the store.
    for (const auto& [id, held] : m_held)
        if (held.record.kind == OutboxRecord::AdHoc && held.record.phase >= OutboxRecord::Ended &&
            held.record.accountId == accountId && held.record.executionId == executionId)
            return id;
    if (!m_database)
        return 0;
    try
    {
        SQLite::Statement query(*m_database, "SELECT id FROM records WHERE kind = 0 AND account_id = ? AND "
                                             "execution_id = ? AND phase >= 2 ORDER BY id DESC LIMIT 1");
        query.bind(1, accountId);
        query.bind(2, executionId);
        return query.executeStep() ? query.getColumn(0).getInt64() : 0;
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

std::size_t ScriptOutbox::Rows() const
{
    const auto lock = Turn();
    std::size_t rows = m_held.size() - m_replacing.size();
    if (!m_database)
        return rows;
    SQLite::Statement query(*m_database, "SELECT COUNT(*) FROM records");
    return rows + (query.executeStep() ? static_cast<std::size_t>(query.getColumn(0).getInt64()) : 0);
}

std::size_t ScriptOutbox::Bytes() const
{
    const auto lock = Turn();
    if (!m_database)
        return m_heldBytes;
    SQLite::Statement query(*m_database, "SELECT COALESCE(SUM(bytes), 0) FROM records");
    return query.executeStep() ? static_cast<std::size_t>(query.getColumn(0).getInt64()) : 0;
}
} // namespace Scripts
