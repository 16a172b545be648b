#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace Core
{
// Named values that outlive a restart of the daemon. Getters give an empty
// optional when the value is missing or unreadable; setters log their failures.
class IPersistentStorage
{
  public:
    virtual ~IPersistentStorage() = default;

    virtual std::optional<bool> GetKelvoBackupAgentInstallationRunning() = 0;
    virtual void SetKelvoBackupAgentInstallationRunning(bool running) noexcept = 0;
    virtual std::optional<std::string> GetKelvoBackupAgentInstallTaskArguments() = 0;
    virtual void SetKelvoBackupAgentInstallTaskArguments(const std::string& arguments) noexcept = 0;
    virtual std::optional<std::chrono::system_clock::time_point>
    GetKelvoBackupAgentInstallationStartDate() = 0;
    virtual void
    SetKelvoBackupAgentInstallationStartDate(std::chrono::system_clock::time_point start) noexcept = 0;
};
} // namespace Core
