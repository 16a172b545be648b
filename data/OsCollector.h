#pragma once

#include "data/IOsCollector.h"
#include "data/OsTypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Util
{
class IFileSystem;
class IProcessFactory;
class ISystemApiWrapper;
class IUtilFactory;
} // namespace Util

namespace Data
{
// The operating system, its accounts, groups and sessions, read afresh from
// /etc, /proc, the utmpx database, `df` and `last` on every call. Safe to call
// from any thread.
class OsCollector : public IOsCollector
{
  public:
    explicit OsCollector(const Util::IUtilFactory& utilFactory);
    ~OsCollector() override;

    std::optional<Types::OsData> GetOsData() override;
    std::optional<std::chrono::system_clock::time_point> GetBootTime() override;
    std::optional<std::string> GetSystemDrive() override;
    std::optional<std::vector<Types::UserAccount>> GetUserAccounts() override;
    std::optional<std::vector<Types::LoggedInUser>> GetLoggedInUsers() const override;
    std::optional<std::vector<Types::UserGroup>> GetGroups() override;
    std::optional<std::string> GetLastLoggedInUser() override;

    // The single group of the first line that matches the whole pattern.
    static std::optional<std::string> FindFirstMatch(const std::vector<std::string>& lines,
                                                     const std::string& pattern);

  private:
    std::optional<std::string> ReadFile(const std::string& path) const;

    std::unique_ptr<Util::IFileSystem> m_fileSystem;
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
    std::unique_ptr<Util::ISystemApiWrapper> m_systemApi;
    // Open spells of failure, each reported once when it begins and once when it ends.
    std::atomic<bool> m_passwdFailureLogged{false};
    std::atomic<bool> m_groupFailureLogged{false};
    std::atomic<bool> m_passwdLongLinesLogged{false};
    std::atomic<bool> m_shadowLongLinesLogged{false};
    std::atomic<bool> m_groupLongLinesLogged{false};
};
} // namespace Data
