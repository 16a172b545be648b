#include "backup/InstalledAgentDiscovery.h"

#include "tests/support/Sandbox.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using Value = std::optional<std::string>;

AgentLocations At(const std::string& dataFolder, const std::string& procRoot)
{
    AgentLocations locations;
    locations.agentDataFolder = dataFolder;
    locations.procRoot = procRoot;
    return locations;
}

void MakeAgentDatabase(const std::filesystem::path& path, Value velorAssetId, Value agentUuid,
                       const std::vector<Value>& deviceIps)
{
    SQLite::Database database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec("CREATE TABLE config (key TEXT, value TEXT)");
    database.exec("CREATE TABLE device (ip TEXT)");
    auto add = [&](const char* key, const Value& value)
    {
        SQLite::Statement insert(database, "INSERT INTO config VALUES (?, ?)");
        insert.bind(1, key);
        if (value)
            insert.bind(2, *value);
        insert.exec();
    };
    add("velorAssetId", velorAssetId);
    add("agentUUID", agentUuid);
    for (const Value& ip : deviceIps)
    {
        SQLite::Statement insert(database, "INSERT INTO device VALUES (?)");
        if (ip)
            insert.bind(1, *ip);
        insert.exec();
    }
}

TEST(InstalledAgentDiscoveryTest, ReadsIdentifierAndDeviceFromTheAgentDatabase)
{
    struct Case
    {
        const char* name;
        Value velorAssetId;
        Value agentUuid;
        std::vector<Value> ips;
        std::string id;
        std::string ip;
    };
    const std::vector<Case> cases = {
        {"asset id without dashes", "1a2b-3c4d-5e6f", "uuid-1", {"192.0.2.10"}, "1a2b3c4d5e6f", "192.0.2.10"},
        {"null asset id falls back", std::nullopt, "ab-cd", {}, "abcd", ""},
        {"empty asset id falls back", "", "ab-cd", {}, "abcd", ""},
        {"neither", std::nullopt, std::nullopt, {}, "", ""},
        {"null device ip is no device", "a", std::nullopt, {std::nullopt}, "a", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::TempDir dir;
        MakeAgentDatabase(dir / "agent.sqlite", c.velorAssetId, c.agentUuid, c.ips);
        const InstalledAgentInfo info =
            CollectInstalledAgentInfo(At(dir.Path().string(), (dir / "proc").string()));
        EXPECT_EQ(info.kelvoBackupAgentId, c.id);
        EXPECT_EQ(info.kelvoBCDRDeviceIP, c.ip);
        EXPECT_FALSE(info.isAgentDaemonRunning);
        EXPECT_FALSE(info.databaseBusy);
    }
}

TEST(InstalledAgentDiscoveryTest, BadDatabasesFailWithTheirMessage)
{
    ::Test::TempDir dir;
    // Missing: simply not installed.
    const InstalledAgentInfo none = CollectInstalledAgentInfo(At(dir.Path().string(), "/nonexistent"));
    EXPECT_TRUE(none.kelvoBackupAgentId.empty());
    EXPECT_FALSE(none.isAgentDaemonRunning);

    MakeAgentDatabase(dir / "agent.sqlite", "a", std::nullopt, {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
    try
    {
        CollectInstalledAgentInfo(At(dir.Path().string(), "/nonexistent"));
        ADD_FAILURE() << "three devices accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "Multiple BCDR Devices assigned to the agent");
    }

    ::Test::WriteAll(dir / "agent.sqlite", std::string(4096, 'x'));
    try
    {
        CollectInstalledAgentInfo(At(dir.Path().string(), "/nonexistent"));
        ADD_FAILURE() << "garbage accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Failed to read agent local database (velorAssetId, agentUUID) - ", 0),
                  0u)
            << e.what();
    }

    std::filesystem::remove(dir / "agent.sqlite");
    SQLite::Database noTables((dir / "agent.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    noTables.exec("CREATE TABLE config (key TEXT, value TEXT)");
    EXPECT_THROW(GetBcdrDeviceIpFromAgentDatabase((dir / "agent.sqlite").string()), std::logic_error);
}

TEST(InstalledAgentDiscoveryTest, LockedDatabaseIsNotKnownYetRatherThanAnError)
{
    ::Test::TempDir dir;
    MakeAgentDatabase(dir / "agent.sqlite", "a", std::nullopt, {"192.0.2.1"});
    SQLite::Database writer((dir / "agent.sqlite").string(), SQLite::OPEN_READWRITE);
    writer.exec("BEGIN EXCLUSIVE");
    const InstalledAgentInfo info = CollectInstalledAgentInfo(At(dir.Path().string(), "/nonexistent"));
    EXPECT_TRUE(info.databaseBusy);
    EXPECT_TRUE(info.kelvoBackupAgentId.empty());
    EXPECT_TRUE(info.kelvoBCDRDeviceIP.empty());
    writer.exec("COMMIT");
    EXPECT_FALSE(CollectInstalledAgentInfo(At(dir.Path().string(), "/nonexistent")).databaseBusy);
}

void AddProcess(const std::filesystem::path& proc, const std::string& entry, const std::string& cmdline,
                int uid)
{
    std::filesystem::create_directories(proc / entry);
    ::Test::WriteAll(proc / entry / "cmdline", cmdline);
    ::Test::WriteAll(proc / entry / "status",
                     "Name:\tx\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t0\t0\n");
}

TEST(InstalledAgentDiscoveryTest, FindsOnlyARootProcessOfExactlyThatName)
{
    using namespace std::string_literals;
    struct Case
    {
        const char* entry;
        std::string cmdline;
        int uid;
        pid_t expected;
    };
    const std::vector<Case> cases = {
        {"12", "/opt/agent/bin/qrad\0--foreground\0"s, 0, 12},
        {"13", "qrad\0"s, 0, 13},
        {"14", "/usr/bin/qrad2\0"s, 0, -1},
        {"15", "qrad.sh\0"s, 0, -1},
        {"16", ""s, 0, -1},                         // kernel thread
        {"17", "/opt/agent/bin/qrad\0"s, 1000, -1}, // not the agent's: started by a user
        {"self", "qrad\0"s, 0, -1},
        {"0", "qrad\0"s, 0, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.entry);
        ::Test::TempDir dir;
        AddProcess(dir.Path(), c.entry, c.cmdline, c.uid);
        EXPECT_EQ(FindProcessByName(dir.Path().string(), "qrad"), c.expected);
    }
    ::Test::TempDir dir;
    EXPECT_EQ(FindProcessByName((dir / "missing").string(), "qrad"), -1);
}
} // namespace
