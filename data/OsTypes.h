#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Types
{
struct OsData
{
    std::string name;
    std::string version;
    // Status change time of "/"; absent when unreadable or not after the epoch.
    std::optional<std::chrono::system_clock::time_point> installDate;
};

// A local account of /etc/passwd with the state of its password. Only flags and
// the change day leave the shadow file: never the password hash.
struct UserAccount
{
    std::string name;
    std::string comment;
    std::string homeDirectory;
    bool isLocked = false;
    bool isAccountExpired = false;
    bool isPasswordExpired = false;
    bool isPasswordRequired = true;
    std::optional<std::chrono::system_clock::time_point> passwordLastChanged;
};

// One open session of the utmpx database.
struct LoggedInUser
{
    std::int32_t sessionId = 0;
    std::string userName;
    std::string displayName;
    std::string terminal;
    std::string clientName;
    std::optional<std::chrono::system_clock::time_point> lastInputTime;
    std::string connectionState;
    std::optional<std::chrono::system_clock::time_point> logonTime;
};

struct UserGroup
{
    std::string id;
    std::string name;
    std::string members; // as written in the file, comma-separated, never empty
};
} // namespace Types
