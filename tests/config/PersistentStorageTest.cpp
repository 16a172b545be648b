#include "config/PersistentStorage.h"

#include "tests/config/ConfigTestSupport.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using boost::log::trivial::debug;
using boost::log::trivial::error;
using boost::log::trivial::warning;
using namespace std::chrono;

int Rows(const std::string& path, const std::string& name)
{
    SQLite::Database database(path);
    SQLite::Statement count(database, "SELECT COUNT(*) FROM settings WHERE name = ?");
    count.bind(1, name);
    count.executeStep();
    return count.getColumn(0).getInt();
}

void Store(const std::string& path, const std::string& name, const std::string& value)
{
    SQLite::Database database(path, SQLite::OPEN_READWRITE);
    SQLite::Statement insert(database, "INSERT INTO settings VALUES (?, ?)");
    insert.bind(1, name);
    insert.bind(2, value);
    insert.exec();
}

TEST(PersistentStorage, CreatesAPrivateDatabaseOnce)
{
    OVIK_REQUIRE_SANDBOX();
    {
        ::Test::LogCapture capture;
        Core::PersistentStorage storage(Core::PersistentStorage::DefaultPath);
        EXPECT_TRUE(capture.Messages(error).empty());
        storage.SetKelvoBackupAgentInstallationRunning(true);
    }
    struct stat status
    {
    };
    ASSERT_EQ(::stat("/etc/ovik/agent.db", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    {
        SQLite::Database database("/etc/ovik/agent.db");
        EXPECT_EQ(database.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'settings'").getString(),
                  "CREATE TABLE settings (name TEXT, value TEXT)");
    }
    Core::PersistentStorage again(Core::PersistentStorage::DefaultPath);
    EXPECT_EQ(again.GetKelvoBackupAgentInstallationRunning(), true);
}

TEST(PersistentStorage, SetGetAndOverwrite)
{
    ::Test::TempDir dir;
    std::string path = (dir / "agent.db").string();
    Core::PersistentStorage storage(path);

    EXPECT_EQ(storage.GetKelvoBackupAgentInstallTaskArguments(), std::nullopt);
    storage.SetKelvoBackupAgentInstallTaskArguments("first");
    storage.SetKelvoBackupAgentInstallTaskArguments("second 'quoted'; DROP TABLE settings;");
    EXPECT_EQ(storage.GetKelvoBackupAgentInstallTaskArguments(), "second 'quoted'; DROP TABLE settings;");
    EXPECT_EQ(Rows(path, "KelvoBackupAgentInstallTaskArguments"), 1);

    storage.SetKelvoBackupAgentInstallationRunning(true);
    storage.SetKelvoBackupAgentInstallationRunning(false);
    EXPECT_EQ(storage.GetKelvoBackupAgentInstallationRunning(), false);
    EXPECT_EQ(Rows(path, "KelvoBackupAgentInstallationRunning"), 1);

    storage.SetKelvoBackupAgentInstallationStartDate(
        system_clock::time_point(seconds(1700000000) + milliseconds(999)));
    EXPECT_EQ(storage.GetKelvoBackupAgentInstallationStartDate(),
              system_clock::time_point(seconds(1700000000)));
    SQLite::Database database(path);
    EXPECT_EQ(
        database.execAndGet("SELECT value FROM settings WHERE name = 'KelvoBackupAgentInstallationStartDate'")
            .getString(),
        "1700000000");
}

TEST(PersistentStorage, StoredTextsThatDoNotParse)
{
    ::Test::TempDir dir;
    std::string path = (dir / "agent.db").string();
    Core::PersistentStorage storage(path);
    {
        ::Test::LogCapture capture;
        EXPECT_EQ(storage.GetKelvoBackupAgentInstallationRunning(), std::nullopt);
        EXPECT_EQ(
            capture.Messages(debug),
            std::vector<std::string>{"Failed to read KelvoBackupAgentInstallationRunning No record found"});
    }
    Store(path, "KelvoBackupAgentInstallationRunning", "2");
    EXPECT_EQ(storage.GetKelvoBackupAgentInstallationRunning(), false);

    struct Case
    {
        const char* text;
        std::optional<system_clock::time_point> date;
    } cases[] = {
        {" 42abc", system_clock::time_point(seconds(42))},
        {"abc", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"900000000000", std::nullopt}, // beyond what the clock can hold
    };
    for (const auto& c : cases)
    {
        SQLite::Database(path, SQLite::OPEN_READWRITE).exec("DELETE FROM settings");
        Store(path, "KelvoBackupAgentInstallationStartDate", c.text);
        ::Test::LogCapture capture;
        EXPECT_EQ(storage.GetKelvoBackupAgentInstallationStartDate(), c.date) << c.text;
        EXPECT_EQ(capture.Messages(debug).size(), c.date ? 0u : 1u);
    }
}

TEST(PersistentStorage, MissingFolderIsReportedAndHarmless)
{
    ::Test::TempDir dir;
    std::string path = (dir / "missing" / "agent.db").string();
    ::Test::LogCapture capture;
    Core::PersistentStorage storage(path);
    auto errors = capture.Messages(error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to initialize persistent storage at " + path + " - ", 0), 0u)
        << errors[0];
    EXPECT_GT(errors[0].size(), ("Failed to initialize persistent storage at " + path + " - ").size());

    EXPECT_EQ(storage.GetKelvoBackupAgentInstallTaskArguments(), std::nullopt);
    storage.SetKelvoBackupAgentInstallationRunning(true);
    EXPECT_EQ(capture.Messages(warning),
              std::vector<std::string>{"Failed to update record: Storage not initialized"});
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Writers on their own connections racing to create the same key, started
// together so that their first look for the row overlaps: one row in the end.
TEST(PersistentStorage, ConcurrentWritersLeaveOneRowPerKey)
{
    ::Test::TempDir dir;
    // On the sandbox's memory file system the rounds do not wait for the disk.
    std::string path = ::Test::InSandbox() ? "/var/ovik/race.db" : (dir / "agent.db").string();
    Core::PersistentStorage(path).SetKelvoBackupAgentInstallationRunning(false);
    constexpr int Writers = 8;

    for (int round = 0; round < 40; ++round)
    {
        SQLite::Database(path, SQLite::OPEN_READWRITE).exec("DELETE FROM settings");
        std::vector<std::unique_ptr<Core::PersistentStorage>> storages;
        for (int w = 0; w < Writers; ++w)
            storages.push_back(std::make_unique<Core::PersistentStorage>(path));
        std::atomic<int> waiting{Writers};
        std::vector<std::thread> threads;
        for (int w = 0; w < Writers; ++w)
        {
            threads.emplace_back(
                [&, w]
                {
                    --waiting;
                    while (waiting > 0)
                    {
                    }
                    storages[w]->SetKelvoBackupAgentInstallTaskArguments("writer-" + std::to_string(w));
                });
        }
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(Rows(path, "KelvoBackupAgentInstallTaskArguments"), 1) << "round " << round;
    }
}
} // namespace
