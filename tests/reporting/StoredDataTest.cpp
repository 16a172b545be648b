// The stored data files: where they are, what a load accepts, and that a save
// never leaves a broken file behind, not even when the agent is killed in it.

#include "protobuf/reporting/NetworkReportData.pb.h"
#include "reporting/CoreReportingModule.h"
#include "reporting/NetworkReportingModule.h"
#include "reporting/StoredDataFile.h"
#include "tests/reporting/ReportingFakes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
namespace Report = ::ZN::Monitor::Types::Reporting::Data;
using ::testing::HasSubstr;
using Level = boost::log::trivial::severity_level;

// A module that is not periodic, on the base alone.
class PlainModule : public Data::ReportingModuleBase
{
  public:
    using ReportingModuleBase::ReportingModuleBase;
    std::string GetData() override { return {}; }
    bool IsPeriodic() override { return false; }
};

std::string NetworkBytes(const std::string& id)
{
    Report::NetworksUsageData message;
    message.add_networks()->set_id(id);
    std::string bytes;
    message.SerializeToString(&bytes);
    return bytes;
}

mode_t ModeOf(const fs::path& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(StoredData, PathsFollowTheModuleIdInTheDefaultFolder)
{
    ::Test::ReportingRig rig;
    Data::CoreReportingModule core(rig.utilFactory, rig.dataSource, "");
    Data::NetworkReportingModule network(rig.utilFactory, rig.dataSource, "");
    EXPECT_EQ(core.GetStoredDataPath(), "/var/ovik/data/stats1.vtr");
    EXPECT_EQ(network.GetStoredDataPath(), "/var/ovik/data/stats3.vtr");
    EXPECT_EQ(Data::ToReportingModuleId(Data::ReportingModuleType::Core), 1);
    EXPECT_EQ(Data::ToReportingModuleId(Data::ReportingModuleType::UserAccount), 8);
    EXPECT_EQ(Data::ToReportingModuleId(static_cast<Data::ReportingModuleType>(8)), 0);
    EXPECT_EQ(Data::ToReportingModuleId(static_cast<Data::ReportingModuleType>(-1)), 0);
    EXPECT_EQ(Data::ToReportingModuleType(1), Data::ReportingModuleType::Core);
    EXPECT_EQ(Data::ToReportingModuleType(8), Data::ReportingModuleType::UserAccount);
    EXPECT_FALSE(Data::ToReportingModuleType(0));
    EXPECT_FALSE(Data::ToReportingModuleType(9));
}

TEST(StoredData, ModulesThatAreNotPeriodicTouchNoFile)
{
    ::Test::TempDir temp;
    ::Test::ReportingRig rig;
    PlainModule plain(Data::ReportingModuleType::Drive, rig.utilFactory, temp.Path().string());
    ::Test::WriteAll(temp / "stats2.vtr", "x");
    EXPECT_FALSE(plain.LoadStoredData());
    EXPECT_TRUE(plain.UpdatePeriodicalData());
    EXPECT_EQ(::Test::ReadAll(temp / "stats2.vtr"), "x");
}

TEST(StoredData, SaveMakesAPrivateFolderAndFile)
{
    ::Test::TempDir temp;
    ::Test::ReportingRig rig;
    const fs::path dir = temp / "data";
    Data::NetworkReportingModule module(rig.utilFactory, rig.dataSource, dir.string());
    rig.traffic->SetUsage({{"eth0", 1, 2}});
    ASSERT_TRUE(module.UpdatePeriodicalData());
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / "stats3.vtr"), 0600u);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A link planted where the file goes is replaced, not written through.
    const fs::path victim = temp / "victim";
    ::Test::WriteAll(victim, "keep");
    fs::remove(dir / "stats3.vtr");
    fs::create_symlink(victim, dir / "stats3.vtr");
    ASSERT_TRUE(module.UpdatePeriodicalData());
    EXPECT_EQ(::Test::ReadAll(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "stats3.vtr"));
}

TEST(StoredData, LoadKeepsValidFilesAndSetsBadOnesAside)
{
    ::Test::TempDir temp;
    ::Test::ReportingRig rig;
    const std::string valid = NetworkBytes("eth0");
    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool loaded;
        bool setAside;
    };
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (auto& byte : noise)
        byte = static_cast<char>(random());
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, false, false},
        {"empty", [](const fs::path& p) { ::Test::WriteAll(p, ""); }, true, false},
        {"valid", [&](const fs::path& p) { ::Test::WriteAll(p, valid); }, true, false},
        {"truncated", [&](const fs::path& p) { ::Test::WriteAll(p, valid.substr(0, valid.size() - 2)); },
         false, true},
        {"random bytes", [&](const fs::path& p) { ::Test::WriteAll(p, noise); }, false, true},
        // Sparse: 100 MB without writing them.
        {"100 MB",
         [](const fs::path& p)
         {
             ::Test::WriteAll(p, "");
             fs::resize_file(p, 100u * 1024 * 1024);
         },
         false, true},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = temp / c.name;
        fs::create_directory(dir);
        const fs::path file = dir / "stats3.vtr";
        c.make(file);
        ::Test::LogCapture log;
        Data::NetworkReportingModule module(rig.utilFactory, rig.dataSource, dir.string());
        EXPECT_EQ(module.LoadStoredData(), c.loaded);
        EXPECT_EQ(fs::exists(dir / "stats3.vtr.corrupt"), c.setAside);
        if (c.setAside)
        {
            EXPECT_FALSE(fs::exists(file));
            EXPECT_FALSE(log.Messages(Level::error).empty());
            // The service goes on: the next sample starts a fresh file.
            rig.traffic->SetUsage({{"eth1", 5, 5}});
            ASSERT_TRUE(module.UpdatePeriodicalData());
            Report::NetworksUsageData fresh;
            ASSERT_TRUE(fresh.ParseFromString(::Test::ReadAll(file)));
            ASSERT_EQ(fresh.networks_size(), 1);
            EXPECT_EQ(fresh.networks(0).id(), "eth1");
        }
    }
    // A valid file is read as it stands.
    Data::NetworkReportingModule module(rig.utilFactory, rig.dataSource, (temp / "valid").string());
    ASSERT_TRUE(module.LoadStoredData());
    EXPECT_EQ(module.StoredData(), valid);
}

TEST(StoredData, AKillDuringASaveLeavesTheOldOrTheNewFile)
{
    ::Test::TempDir temp;
    const std::string dir = (temp / "data").string();
    const std::string path = dir + "/stats1.vtr";
    // Large enough that a kill often lands inside a write.
    const std::string first(2 * 1024 * 1024, 'a');
    const std::string second(3 * 1024 * 1024, 'b');
    ASSERT_TRUE(Data::ReplaceStoredDataFile(dir, path, first));

    std::mt19937 random(11);
    for (int round = 0; round < 20; ++round)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            for (int i = 0;; ++i)
                Data::ReplaceStoredDataFile(dir, path, i % 2 ? first : second);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string content = ::Test::ReadAll(path);
        ASSERT_TRUE(content == first || content == second) << "round " << round << ": " << content.size();
    }
    // The next start clears the temporary files of killed saves.
    ::Test::WriteAll(dir + "/.stats1.vtr.old", "not ours");
    Data::RemoveStaleTemporaryFiles(dir, path);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".stats1.vtr.old", "stats1.vtr"}));
}
} // namespace
