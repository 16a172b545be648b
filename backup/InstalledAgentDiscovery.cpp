#include "backup/InstalledAgentDiscovery.h"

#include "common/LogManager.h"
#include "util/LogText.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <stdexcept>
#include <vector>

namespace
{
constexpr const char* AgentDatabaseName = "agent.sqlite";
constexpr const char* AgentDaemonName = "qrad";

bool IsBusy(const SQLite::Exception& e)
{
    const int primary = e.getErrorCode() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

SQLite::Database OpenAgentDatabase(const std::string& path)
{
    return SQLite::Database(path, SQLite::OPEN_READONLY, AgentDatabaseBusyTimeoutMs);
}

// The first column of the first row, when it is neither NULL nor empty.
std::string FirstNonEmptyValue(SQLite::Database& database, const char* sql)
{
    SQLite::Statement query(database, sql);
    if (!query.executeStep())
        return {};
    const SQLite::Column column = query.getColumn(0);
    return column.isNull() ? std::string() : column.getString();
}

std::string WithoutDashes(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

// The real user id of the process from its status file; -1 when unreadable.
long RealUserId(const std::string& processFolder)
{
    std::ifstream status(processFolder + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        char* end = nullptr;
        const char* first = line.c_str() + 4;
        const long uid = std::strtol(first, &end, 10);
        return end == first ? -1 : uid;
    }
    return -1;
}

// The two texts come from another product's database: one bounded log line.
std::string ForLog(const std::string& text)
{
    return Util::LogSafeText(text);
}

std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}
} // namespace

std::string GetAgentGuidFromAgentDatabase(const std::string& path)
{
    OVIK_LOG(debug) << "Getting agent guid from agent local database";
    try
    {
        SQLite::Database database = OpenAgentDatabase(path);
        std::string id = FirstNonEmptyValue(database, "SELECT value FROM config where key = 'velorAssetId'");
        if (id.empty())
            id = FirstNonEmptyValue(database, "SELECT value FROM config where key = 'agentUUID'");
        return WithoutDashes(id);
    }
    catch (const SQLite::Exception& e)
    {
        if (IsBusy(e))
            throw AgentDatabaseBusy();
        throw std::logic_error(
            std::string("Failed to read agent local database (velorAssetId, agentUUID) - ") + e.what());
    }
    catch (const std::exception& e)
    {
        throw std::logic_error(
            std::string("Failed to read agent local database (velorAssetId, agentUUID) - ") + e.what());
    }
}

std::string GetBcdrDeviceIpFromAgentDatabase(const std::string& path)
{
    OVIK_LOG(debug) << "Getting BCDR device IP address from agent local database";
    std::vector<std::string> addresses;
    try
    {
        SQLite::Database database = OpenAgentDatabase(path);
        SQLite::Statement query(database, "SELECT ip FROM device LIMIT 2");
        while (query.executeStep())
        {
            const SQLite::Column column = query.getColumn(0);
            addresses.push_back(column.isNull() ? std::string() : column.getString());
        }
    }
    catch (const SQLite::Exception& e)
    {
        if (IsBusy(e))
            throw AgentDatabaseBusy();
        throw std::logic_error(std::string("Failed to read agent local database (ip) - ") + e.what());
    }
    catch (const std::exception& e)
    {
        throw std::logic_error(std::string("Failed to read agent local database (ip) - ") + e.what());
    }
    if (addresses.size() > 1)
        throw std::logic_error("Multiple BCDR Devices assigned to the agent");
    return addresses.empty() ? std::string() : addresses.front();
}

pid_t FindProcessByName(const std::string& procRoot, const std::string& name)
{
    DIR* folder = ::opendir(procRoot.c_str());
    if (!folder)
    {
        OVIK_LOG(error) << "Failed to enumerate /proc folder " << procRoot;
        return -1;
    }
    pid_t found = -1;
    try
    {
        while (found == -1)
        {
            const dirent* entry = ::readdir(folder);
            if (!entry)
                break;
            const long number = std::strtol(entry->d_name, nullptr, 10);
            if (number <= 0 || number > 0x7fffffff)
                continue;
            const std::string processFolder = procRoot + "/" + entry->d_name;
            std::ifstream cmdline(processFolder + "/cmdline");
            std::string line;
            if (!std::getline(cmdline, line) || line.empty())
                continue;
            std::string program = line.substr(0, line.find('\0'));
            const std::size_t slash = program.rfind('/');
            if (slash != std::string::npos)
                program.erase(0, slash + 1);
            if (program == name && RealUserId(processFolder) == 0)
                found = static_cast<pid_t>(number);
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to enumerate /proc folder " << e.what();
    }
    ::closedir(folder);
    return found;
}

InstalledAgentInfo CollectInstalledAgentInfo(const AgentLocations& locations)
{
    OVIK_LOG(debug) << "Collecting installed agent info";
    const std::string path = (std::filesystem::path(locations.agentDataFolder) / AgentDatabaseName).string();
    InstalledAgentInfo info;
    // A missing file is "not installed"; any other failure to look is thrown.
    if (std::filesystem::exists(std::filesystem::status(path)))
    {
        try
        {
            info.kelvoBackupAgentId = GetAgentGuidFromAgentDatabase(path);
            info.kelvoBCDRDeviceIP = GetBcdrDeviceIpFromAgentDatabase(path);
        }
        catch (const AgentDatabaseBusy&)
        {
            OVIK_LOG(debug) << "Agent local database is busy; its content is not known yet";
            info.kelvoBackupAgentId.clear();
            info.kelvoBCDRDeviceIP.clear();
            info.databaseBusy = true;
        }
    }
    info.isAgentDaemonRunning = FindProcessByName(locations.procRoot, AgentDaemonName) >= 0;
    OVIK_LOG(debug) << "agentDataFolderPath: " << Quoted(path)
                    << ", isAgentDaemonRunning: " << (info.isAgentDaemonRunning ? "yes" : "no")
                    << ", kelvoBackupAgentId: " << ForLog(info.kelvoBackupAgentId)
                    << ", kelvoBCDRDeviceIP: " << ForLog(info.kelvoBCDRDeviceIP);
    return info;
}
