#pragma once

#include "data/OsTypes.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Data
{
// Samples nothing in the background, so it has no Stop.
class IOsCollector
{
  public:
    virtual ~IOsCollector() = default;

    virtual std::optional<Types::OsData> GetOsData() = 0;
    virtual std::optional<std::chrono::system_clock::time_point> GetBootTime() = 0;
    virtual std::optional<std::string> GetSystemDrive() = 0;
    virtual std::optional<std::vector<Types::UserAccount>> GetUserAccounts() = 0;
    virtual std::optional<std::vector<Types::LoggedInUser>> GetLoggedInUsers() const = 0;
    virtual std::optional<std::vector<Types::UserGroup>> GetGroups() = 0;
    virtual std::optional<std::string> GetLastLoggedInUser() = 0;
};
} // namespace Data
