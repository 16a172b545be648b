#include "config/PersistentStorage.h"

#include "common/LogManager.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Core
{
namespace
{
constexpr const char* RunningKey = "KelvoBackupAgentInstallationRunning";
constexpr const char* ArgumentsKey = "KelvoBackupAgentInstallTaskArguments";
constexpr const char* StartDateKey = "KelvoBackupAgentInstallationStartDate";

// SQLite would create the file with the process's umask; the settings are
// nobody else's business, so the file is made (or narrowed to) 0600 first.
void PrepareDatabaseFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return; // SQLite's open reports the reason.
    ::fchmod(fd, 0600);
    ::close(fd);
}
} // namespace

PersistentStorage::PersistentStorage(const std::string& path)
{
    try
    {
        PrepareDatabaseFile(path);
        m_database = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                        BusyTimeoutMs);
        if (!m_database->tableExists("settings"))
            m_database->exec("CREATE TABLE IF NOT EXISTS settings (name TEXT, value TEXT)");
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to initialize persistent storage at " << path << " - " << e.what();
    }
}

PersistentStorage::~PersistentStorage() = default;

std::string PersistentStorage::ReadValue(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_database)
        throw std::logic_error("Storage not initialized");
    SQLite::Statement query(*m_database, "SELECT value FROM settings WHERE name = ? LIMIT 1");
    query.bind(1, name);
    if (!query.executeStep())
        throw std::logic_error("No record found");
    return query.getColumn(0).getString();
}

void PersistentStorage::WriteValue(const std::string& name, const std::string& value) noexcept
{
    try
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_database)
        {
            OVIK_LOG(warning) << "Failed to update record: Storage not initialized";
            return;
        }
        // Immediate: the write lock is taken before the update looks for the row,
        // so two writers cannot both miss it and insert a row each.
        SQLite::Transaction transaction(*m_database, SQLite::TransactionBehavior::IMMEDIATE);
        bool updated = false;
        try
        {
            SQLite::Statement update(*m_database, "UPDATE settings SET value = ? WHERE name = ?");
            update.bind(1, value);
            update.bind(2, name);
            updated = update.exec() > 0;
        }
        catch (const std::exception& e)
        {
            OVIK_LOG(debug) << "Failed to update record " << name << " with value " << value << " - "
                            << e.what();
        }
        if (!updated)
        {
            try
            {
                SQLite::Statement insert(*m_database, "INSERT INTO settings VALUES (?, ?)");
                insert.bind(1, name);
                insert.bind(2, value);
                insert.exec();
            }
            catch (const std::exception& e)
            {
                OVIK_LOG(debug) << "Failed to insert record " << name << " with value " << value << " - "
                                << e.what();
                return;
            }
        }
        transaction.commit();
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(warning) << "Failed to update record " << name << " - " << e.what();
    }
}

std::optional<bool> PersistentStorage::GetKelvoBackupAgentInstallationRunning()
{
    try
    {
        return std::stoi(ReadValue(RunningKey)) == 1;
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(debug) << "Failed to read " << RunningKey << " " << e.what();
        return std::nullopt;
    }
}

void PersistentStorage::SetKelvoBackupAgentInstallationRunning(bool running) noexcept
{
    WriteValue(RunningKey, running ? "1" : "0");
}

std::optional<std::string> PersistentStorage::GetKelvoBackupAgentInstallTaskArguments()
{
    try
    {
        return ReadValue(ArgumentsKey);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(debug) << "Failed to read " << ArgumentsKey << " " << e.what();
        return std::nullopt;
    }
}

void PersistentStorage::SetKelvoBackupAgentInstallTaskArguments(const std::string& arguments) noexcept
{
    WriteValue(ArgumentsKey, arguments);
}

std::optional<std::chrono::system_clock::time_point>
PersistentStorage::GetKelvoBackupAgentInstallationStartDate()
{
    try
    {
        long long seconds = std::stoll(ReadValue(StartDateKey));
        // The clock counts nanoseconds in 64 bits: about 292 years either way.
        if (seconds > 9000000000LL || seconds < -9000000000LL)
            throw std::out_of_range("start date out of range");
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(debug) << "Failed to read " << StartDateKey << " " << e.what();
        return std::nullopt;
    }
}

void PersistentStorage::SetKelvoBackupAgentInstallationStartDate(
    std::chrono::system_clock::time_point start) noexcept
{
    auto seconds = std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
    char text[32];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(seconds));
    WriteValue(StartDateKey, text);
}
} // namespace Core
