#pragma once

// What is known about the backup product's agent on this computer: its own
// SQLite database (read only) and its daemon in the process list. Nothing here
// writes or changes anything.

#include <exception>
#include <string>
#include <sys/types.h>

struct InstalledAgentInfo
{
    // Without any "-"; empty when the database is missing or holds no identifier.
    std::string kelvoBackupAgentId;
    // As the agent stores it; empty when no device is assigned yet.
    std::string kelvoBCDRDeviceIP;
    bool isAgentDaemonRunning = false;
    // The agent held its database busy or locked past the time-out: the two
    // texts above are not known yet, and the caller asks again on its next pass.
    bool databaseBusy = false;
};

// Where the agent and the process list are looked for; tests point both at
// folders of their own.
struct AgentLocations
{
    std::string agentDataFolder = "/etc/kelvo/qra/";
    std::string procRoot = "/proc";
};

// The agent waits for its own writers too; a few seconds covers a commit.
constexpr int AgentDatabaseBusyTimeoutMs = 3000;

// Thrown by the database readers when the database stays busy or locked.
class AgentDatabaseBusy : public std::exception
{
  public:
    const char* what() const noexcept override { return "Agent local database is busy"; }
};

// Throws std::logic_error on database errors and the file-system error when the
// database path cannot be examined.
InstalledAgentInfo CollectInstalledAgentInfo(const AgentLocations& locations);

// The agent identifier without "-", or empty. Throws std::logic_error on
// database errors, AgentDatabaseBusy when busy or locked.
std::string GetAgentGuidFromAgentDatabase(const std::string& path);
// The device address, or empty. Throws std::logic_error when more than one
// device is assigned or on database errors, AgentDatabaseBusy when busy.
std::string GetBcdrDeviceIpFromAgentDatabase(const std::string& path);

// The first process under procRoot whose program base name is exactly name and
// which runs as root (real user id 0): a daemon of that name started by anyone
// else is not the agent's. -1 when there is none. Never throws.
pid_t FindProcessByName(const std::string& procRoot, const std::string& name);
