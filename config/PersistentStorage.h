#pragma once

#include "config/IPersistentStorage.h"

#include <memory>
#include <mutex>
#include <string>

namespace SQLite
{
class Database;
}

namespace Core
{
// The table "settings" (name, value) of a SQLite database, one row per name.
class PersistentStorage : public IPersistentStorage
{
  public:
    static constexpr const char* DefaultPath = "/etc/ovik/agent.db";
    // Writers of other processes are waited for this long before a write fails.
    static constexpr int BusyTimeoutMs = 5000;

    // Opens or creates the database (mode 0600). A failure is logged and leaves
    // the object without a database: reads give nothing, writes log a warning.
    explicit PersistentStorage(const std::string& path);
    ~PersistentStorage() override;

    std::optional<bool> GetKelvoBackupAgentInstallationRunning() override;
    void SetKelvoBackupAgentInstallationRunning(bool running) noexcept override;
    std::optional<std::string> GetKelvoBackupAgentInstallTaskArguments() override;
    void SetKelvoBackupAgentInstallTaskArguments(const std::string& arguments) noexcept override;
    std::optional<std::chrono::system_clock::time_point> GetKelvoBackupAgentInstallationStartDate() override;
    void
    SetKelvoBackupAgentInstallationStartDate(std::chrono::system_clock::time_point start) noexcept override;

  private:
    // Throws std::logic_error "Storage not initialized" or "No record found".
    std::string ReadValue(const std::string& name);
    void WriteValue(const std::string& name, const std::string& value) noexcept;

    std::unique_ptr<SQLite::Database> m_database;
    // One connection serves several threads; a write is a transaction of two
    // statements, which must not interleave with another thread's.
    std::mutex m_mutex;
};
} // namespace Core
