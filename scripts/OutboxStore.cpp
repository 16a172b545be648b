#include "scripts/OutboxStore.h"

#include "common/LogManager.h"
#include "scripts/ScriptOutbox.h"
#include "util/LogText.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <new>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Scripts
{
namespace
{
// What the first attempt waits for another process's lock; the attempts in
// the background wait less, so that a stop never waits long for one.
constexpr int LaterBusyMilliseconds = 500;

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

// The version of Schema, the store's user_version; an earlier store of
// ours has 0 and the same tables.
constexpr int SchemaVersion = OutboxStore::SchemaVersion;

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
    database.exec("PRAGMA journal_size_limit = " + std::to_string(OutboxStore::LogLimit));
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

// The lowest id it ended, 0 when none.
std::int64_t EndInterrupted(SQLite::Database& database)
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
    const std::int64_t lowest =
        database.execAndGet("SELECT COALESCE(MIN(id), 0) FROM records WHERE phase < 2").getInt64();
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
    return lowest;
}
} // namespace

OutboxStore::OutboxStore(std::filesystem::path file) : m_file(std::move(file)) {}

OutboxStore::~OutboxStore() = default;

bool OutboxStore::Passes(const std::exception& error)
{
    const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error);
    if (!sqlite)
        return dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
    // One the store's own content refuses (a constraint, a schema that is
    // not ours) never will.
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

bool OutboxStore::CanBeWritten() const
{
    return PrepareFile(m_file) == Place::Usable;
}

void OutboxStore::SetBusy(int milliseconds)
{
    if (m_database)
        m_database->setBusyTimeout(milliseconds);
}

std::optional<OpenedStore> OutboxStore::Attempt(bool first, bool writableOnly, std::size_t held)
{
    OpenedStore opened;
    opened.generation = m_generation;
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
            if (place == Place::ReadOnly && writableOnly)
                return std::nullopt;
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
            opened.endedFrom = EndInterrupted(*database);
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
    if (opened.database)
        return opened;
    // Said once: the attempts go on in the background.
    if (writableOnly && !m_toldNotWritable.exchange(true))
        OVIK_LOG(warning) << "The script outbox " << Util::LogSafeText(m_file.string())
                          << " still cannot be written (" << Util::LogSafeText(why)
                          << "): it stays read-only and serves what it holds, and the " << held
                          << " result(s) held in memory stay there until it can be written; it is tried "
                             "again until then";
    else if (writableOnly)
        OVIK_LOG(debug) << "The script outbox still cannot be written (" << Util::LogSafeText(why) << ")";
    else if (first || m_failedOpens == 0)
        OVIK_LOG(error) << "The script outbox " << Util::LogSafeText(m_file.string()) << " cannot be opened ("
                        << Util::LogSafeText(why)
                        << "); it is tried again until it opens, and what scripts owe the server is "
                           "held in memory meanwhile";
    else
        OVIK_LOG(debug) << "The script outbox still cannot be opened (" << Util::LogSafeText(why) << ")";
    ++m_failedOpens;
    return std::nullopt;
}

bool OutboxStore::Install(OpenedStore& opened)
{
    if (opened.generation != m_generation || !opened.database)
        return false;
    // The handle that served closes only now: a write meanwhile met the old one.
    std::swap(m_database, opened.database);
    m_readOnly = opened.readOnly;
    m_toldNotWritable = false;
    opened.database.reset();
    return true;
}

bool OutboxStore::PutAsideIfDamaged(const std::exception& error)
{
    if (!m_database || !SaysDamaged(error))
        return false;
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
        return false;
    m_database.reset();
    m_readOnly = false;
    ++m_generation;
    const std::string aside = PutAside(m_file);
    OVIK_LOG(error) << "The script outbox " << Util::LogSafeText(m_file.string()) << " is damaged ("
                    << Util::LogSafeText(error.what()) << "); "
                    << (aside.empty() ? std::string("it could not be put aside")
                                      : "it is put aside as " + Util::LogSafeText(aside))
                    << " and a new one made: the results it held are not sent";
    // The keeper makes the new one: the caller holds the lock.
    if (m_failedOpens == 0)
        m_failedOpens = 1;
    return true;
}
} // namespace Scripts
