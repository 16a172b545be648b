#include "data/DmiDecode.h"

#include "tests/data/DmiFixtures.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/Sandbox.h"
#include "util/IPackageManager.h"
#include "util/ProcessGroups.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
namespace fs = std::filesystem;
using Block = std::map<std::string, std::string>;
using Data::DmiType;
using Test::FakeSystem;
using Test::FakeUtilFactory;
using ::Test::kDmiDecodePath;
using ::testing::ElementsAre;

// Installs by putting dmidecode on the fake search path, when told to succeed.
class FakePackageManager : public Util::IPackageManager
{
  public:
    FakePackageManager(std::shared_ptr<FakeSystem> system, bool succeeds, std::vector<std::string>& installs)
        : m_system(std::move(system)), m_succeeds(succeeds), m_installs(installs)
    {
    }
    bool InstallPackage(const std::string& name) const override
    {
        m_installs.push_back(name);
        if (m_succeeds)
            ::Test::LoadDmiMachine(*m_system, "server");
        return m_succeeds;
    }
    // Noted among the installs as "finish <name>".
    bool FinishInterruptedInstall(const std::string& name) const override
    {
        m_installs.push_back("finish " + name);
        return m_finishes;
    }
    bool m_finishes = true;
    std::optional<std::vector<Util::Package>> GetInstalledPackages() const override { return std::nullopt; }
    std::optional<std::vector<Util::PackageUpdate>> GetAvailableUpdates() const override
    {
        return std::nullopt;
    }
    std::optional<bool> IsRebootRequired() const override { return std::nullopt; }

  private:
    std::shared_ptr<FakeSystem> m_system;
    bool m_succeeds;
    std::vector<std::string>& m_installs;
};

struct Machine
{
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    FakeUtilFactory factory{system};
    std::vector<std::string> installs;

    explicit Machine(const std::string& fixture = "")
    {
        if (!fixture.empty())
            ::Test::LoadDmiMachine(*system, fixture);
        // Never the real package tool: its detection would run commands of its own.
        factory.makePackageManager = [this]
        { return std::make_unique<FakePackageManager>(system, false, installs); };
    }
    void AnswerRaw(const std::vector<std::string>& arguments, const std::string& output, int exitCode = 0)
    {
        system->SetExecutable("dmidecode", kDmiDecodePath);
        system->Answer(kDmiDecodePath, {"--version"}, "3.4\n");
        system->Answer(kDmiDecodePath, arguments, output, exitCode);
    }
};

TEST(DmiDecode, TypeNumbersPassedToTheTool)
{
    const std::vector<std::pair<DmiType, std::string>> table = {
        {DmiType::Bios, "0"},        {DmiType::System, "1"},    {DmiType::BaseBoard, "2"},
        {DmiType::Chassis, "3"},     {DmiType::Processor, "4"}, {DmiType::MemoryController, "5"},
        {DmiType::SystemBoot, "32"},
    };
    for (const auto& [type, text] : table)
        EXPECT_EQ(Data::DmiTypeToString(type), text);
    EXPECT_THROW(Data::DmiTypeToString(static_cast<DmiType>(7)), std::runtime_error);

    Machine machine("server");
    Data::DmiDecode decoder(machine.factory);
    ASSERT_TRUE(decoder.GetDmiBlock(DmiType::SystemBoot));
    EXPECT_EQ(machine.system->Commands().back(), kDmiDecodePath + " -t 32");
}

// Whole blocks, handles and versions of recorded machines.
TEST(DmiDecode, RecordedMachines)
{
    {
        Machine machine("server");
        Data::DmiDecode decoder(machine.factory);
        EXPECT_EQ(decoder.GetDmiBlock(DmiType::System),
                  (Block{{"family", "NR Rack"},
                         {"manufacturer", "Norvale Systems Inc."},
                         {"product name", "NR-2740 Rack Server"},
                         {"serial number", "4XK9T53"},
                         {"sku number", "SKU=NotProvided;ModelName=NR-2740"},
                         {"uuid", "4C4C4544-0058-4B10-8039-B4C04F543533"},
                         {"version", "Not Specified"},
                         {"wake-up type", "Power Switch"}}));
        EXPECT_THAT(decoder.GetDmiHandles(DmiType::Processor), ElementsAre("0x0400", "0x0401"));
        auto second = decoder.GetDmiBlockByHandle("0x0401");
        ASSERT_TRUE(second);
        EXPECT_EQ(second->at("socket designation"), "CPU2");
        EXPECT_EQ(second->at("thread count"), "16");
        EXPECT_EQ(decoder.GetSmbiosVersion(), "3.2.0");
        // Only the list heading's items in "label: value" form would become entries.
        auto bios = decoder.GetDmiBlock(DmiType::Bios);
        ASSERT_TRUE(bios);
        EXPECT_EQ(bios->count("characteristics"), 0u);
        EXPECT_EQ(bios->at("bios revision"), "2.12");
        EXPECT_EQ(bios->at("release date"), "07/09/2021");
    }
    {
        Machine machine("laptop");
        Data::DmiDecode decoder(machine.factory);
        EXPECT_THAT(decoder.GetDmiHandles(DmiType::Processor), ElementsAre("0x0032"));
        // The "newer than version 3.3.0" note comes after the real version line.
        EXPECT_EQ(decoder.GetSmbiosVersion(), "3.4.0");
        EXPECT_EQ(decoder.GetDmiBlock(DmiType::SystemBoot), (Block{{"status", "<OUT OF SPEC>"}}));
    }
    {
        Machine machine("vm");
        Data::DmiDecode decoder(machine.factory);
        EXPECT_EQ(decoder.GetSmbiosVersion(), "2.8");
        auto processor = decoder.GetDmiBlock(DmiType::Processor);
        ASSERT_TRUE(processor);
        EXPECT_EQ(processor->at("socket designation"), "CPU 0"); // the first record only
        EXPECT_EQ(processor->at("characteristics"), "None");
        EXPECT_EQ(processor->count("core count"), 0u);
    }
}

TEST(DmiDecode, ParsingRules)
{
    const std::string banner = "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.2.0 present.\n";
    const std::string header = "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n";
    struct Case
    {
        const char* name;
        std::string output;
        std::optional<Block> expected;
    };
    const std::vector<Case> cases = {
        {"first record only",
         banner + "\n" + header + "\tManufacturer: Acme\n\tProduct Name: Box\n\n" + header +
             "\tManufacturer: Other\n\tSerial Number: 1\n",
         Block{{"manufacturer", "Acme"}, {"product name", "Box"}}},
        {"banner only", banner, std::nullopt},
        {"no entry in the record", banner + "\n" + header + "\n", std::nullopt},
        {"uuid keeps its case", banner + "\n" + header + "\tUUID: 4C4C4544-0058\n",
         Block{{"uuid", "4C4C4544-0058"}}},
        {"second value of a label wins", banner + "\n" + header + "\tVersion: 1\n\tVersion: 2\n",
         Block{{"version", "2"}}},
        {"greedy key takes a value's colon", banner + "\n" + header + "\tOption 1: NVRAM_CLR: Clear\n",
         Block{{"option 1: nvram_clr", "Clear"}}},
        {"list items", banner + "\n" + header + "\tFlags:\n\t\tFPU (on-chip)\n\t\tSpeed: 5 GT/s\n",
         Block{{"speed", "5 GT/s"}}},
        {"blank before the colon stays in the key", banner + "\n" + header + "\tSize : 4 GB\n",
         Block{{"size ", "4 GB"}}},
        {"truncated in a label", banner + "\n" + header + "\tManufacturer: Acme\n\tProduct Na",
         Block{{"manufacturer", "Acme"}}},
        {"garbage", std::string("\x01\x02\xff: \n::::\n", 11), std::nullopt},
        {"overlong line skipped", banner + "\n" + header + "\tA: " + std::string(1 << 20, 'x') + "\n\tB: b\n",
         Block{{"b", "b"}}},
    };
    for (const auto& c : cases)
    {
        Machine machine;
        machine.AnswerRaw({"-t", "1"}, c.output);
        Data::DmiDecode decoder(machine.factory);
        EXPECT_EQ(decoder.GetDmiBlock(DmiType::System), c.expected) << c.name;
    }
}

TEST(DmiDecode, SmbiosVersionLines)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {"# dmidecode 3.4\nSMBIOS 2.7 present.\n", "2.7"},
        {"# dmidecode 3.4\nGetting SMBIOS data from sysfs.\n# SMBIOS implementations newer\n", std::nullopt},
        {"# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.\n", std::nullopt},
    };
    for (const auto& [output, expected] : table)
    {
        Machine machine;
        machine.AnswerRaw({"-t", "100"}, output);
        Data::DmiDecode decoder(machine.factory);
        EXPECT_EQ(decoder.GetSmbiosVersion(), expected) << output;
    }
}

// A failing run, an empty output and a machine without tables all mean no data.
TEST(DmiDecode, FailedRunsGiveNothing)
{
    const std::string noTables = "# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.\n";
    for (int exitCode : {0, 1})
    {
        Machine machine;
        for (const char* type : {"1", "4", "100"})
            machine.AnswerRaw({"-t", type}, noTables, exitCode);
        machine.AnswerRaw({"-H", "0x0400"}, noTables, exitCode);
        Data::DmiDecode decoder(machine.factory);
        EXPECT_FALSE(decoder.GetDmiBlock(DmiType::System));
        EXPECT_TRUE(decoder.GetDmiHandles(DmiType::Processor).empty());
        EXPECT_FALSE(decoder.GetDmiBlockByHandle("0x0400"));
        EXPECT_FALSE(decoder.GetSmbiosVersion());
    }
    Machine silent;
    silent.AnswerRaw({"-t", "0"}, "");
    Data::DmiDecode decoder(silent.factory);
    EXPECT_FALSE(decoder.GetDmiBlock(DmiType::Bios));
    // Unanswered: the run could not start.
    EXPECT_FALSE(decoder.GetDmiBlock(DmiType::Chassis));
}

TEST(DmiDecode, UnknownTypeGivesNothingInsteadOfThrowing)
{
    Machine machine("server");
    Data::DmiDecode decoder(machine.factory);
    EXPECT_NO_THROW(EXPECT_FALSE(decoder.GetDmiBlock(static_cast<DmiType>(42))));
    EXPECT_TRUE(decoder.GetDmiHandles(static_cast<DmiType>(-1)).empty());
}

// The search runs once per decoder; afterwards each call is one run of the tool.
TEST(DmiDecode, FindsTheToolOnce)
{
    Machine machine("server");
    Data::DmiDecode decoder(machine.factory);
    EXPECT_TRUE(machine.system->Commands().empty()) << "nothing runs at construction";
    decoder.GetDmiBlock(DmiType::System);
    decoder.GetDmiHandles(DmiType::Processor);
    decoder.GetSmbiosVersion();
    EXPECT_THAT(machine.system->Commands(),
                ElementsAre(kDmiDecodePath + " --version", kDmiDecodePath + " -t 1", kDmiDecodePath + " -t 4",
                            kDmiDecodePath + " -t 100"));
}

TEST(DmiDecode, InstallsAMissingToolAndGoesOn)
{
    Machine machine;
    machine.factory.makePackageManager = [&machine]
    { return std::make_unique<FakePackageManager>(machine.system, true, machine.installs); };
    Data::DmiDecode decoder(machine.factory);
    auto block = decoder.GetDmiBlock(DmiType::System);
    ASSERT_TRUE(block) << "the call that installed the tool returns data";
    EXPECT_EQ(block->at("serial number"), "4XK9T53");
    EXPECT_THAT(machine.installs, ElementsAre("dmidecode"));
    EXPECT_EQ(decoder.GetSmbiosVersion(), "3.2.0");
    EXPECT_THAT(machine.installs, ElementsAre("dmidecode")) << "installed once";
}

// An install that fails is tried once an hour at most: not at each call, nor
// by a later decoder (the agent started again), which finds the record.
TEST(DmiDecode, AFailedInstallWaitsAnHourAcrossCallsAndStarts)
{
    const fs::path record = Data::DmiDecode::DefaultInstallRecord;
    fs::create_directories(record.parent_path());
    const auto secondsAgo = [](std::chrono::seconds ago)
    {
        const auto then = std::chrono::system_clock::now() - ago;
        return std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count());
    };
    const auto everyCall = [](Data::DmiDecode& decoder)
    {
        EXPECT_FALSE(decoder.GetDmiBlock(DmiType::System));
        EXPECT_TRUE(decoder.GetDmiHandles(DmiType::Processor).empty());
        EXPECT_FALSE(decoder.GetDmiBlockByHandle("0x0400"));
        EXPECT_FALSE(decoder.GetSmbiosVersion());
    };
    struct Case
    {
        std::string name;
        std::optional<std::string> recordBefore; // none: no record
        std::size_t installs;
    };
    const std::vector<Case> cases = {
        {"no record: one try for all the calls", std::nullopt, 1},
        {"a try a minute ago (a restart)", secondsAgo(std::chrono::seconds(60)), 0},
        {"a try 59 minutes ago", secondsAgo(std::chrono::minutes(59)), 0},
        {"a try an hour ago", secondsAgo(std::chrono::minutes(61)), 1},
        {"a try after the clock (it went back)", secondsAgo(-std::chrono::hours(2)), 1},
        {"an unreadable record", std::string("soon\n"), 1},
        {"an empty record", std::string(), 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        if (c.recordBefore)
            ::Test::WriteAll(record, *c.recordBefore);
        Machine machine; // the package manager's installation fails
        {
            Data::DmiDecode decoder(machine.factory);
            everyCall(decoder);
        }
        EXPECT_EQ(machine.installs.size(), c.installs);
        // The agent's next start: nothing more within the hour.
        Data::DmiDecode again(machine.factory);
        everyCall(again);
        EXPECT_EQ(machine.installs.size(), c.installs);
        if (c.installs > 0)
        {
            const auto since = std::chrono::system_clock::now() -
                               std::chrono::system_clock::time_point(
                                   std::chrono::seconds(std::stoll(::Test::ReadAll(record))));
            EXPECT_LT(since, std::chrono::minutes(5)) << "the try's own time is recorded";
        }
    }

    fs::remove(record); // for the cases after this one, when the program runs them all

    // A record that cannot be written: this decoder still tries once only.
    Machine unwritable;
    Data::DmiDecode decoder(unwritable.factory, "/var/ovik/no-such-folder/dmidecode-install");
    everyCall(decoder);
    EXPECT_EQ(unwritable.installs.size(), 1u);
}

// An install that works removes the record: a later loss of the tool is
// installed again at once.
TEST(DmiDecode, ASuccessfulInstallForgetsTheRecord)
{
    const ::Test::TempDir folder;
    const fs::path record = folder / "dmidecode-install";
    ::Test::WriteAll(record, "0\n"); // long ago
    Machine machine;
    machine.factory.makePackageManager = [&machine]
    { return std::make_unique<FakePackageManager>(machine.system, true, machine.installs); };
    Data::DmiDecode decoder(machine.factory, record);
    EXPECT_TRUE(decoder.GetDmiBlock(DmiType::System));
    // What the try before may have left is finished first.
    EXPECT_THAT(machine.installs, ElementsAre("finish dmidecode", "dmidecode"));
    EXPECT_FALSE(fs::exists(record));
}

// A record left by an install that a stop cut short: the agent's next run
// has the package manager finish the package before it looks for the tool,
// once whatever the number of decoders, and forgets the record once that
// worked. Without a record, or during a stop, nothing is finished.
TEST(DmiDecode, AnInstallCutShortIsFinishedOnceAtTheNextRun)
{
    const ::Test::TempDir folder;
    struct Case
    {
        std::string name;
        bool record;
        bool finishes;
        bool stopping;
        std::vector<std::string> asked;
        bool recordAfter;
    };
    const std::vector<Case> cases = {
        {"cut short, finished", true, true, false, {"finish dmidecode"}, false},
        {"cut short, still unfinished", true, false, false, {"finish dmidecode"}, true},
        {"no record", false, true, false, {}, false},
        {"during the stop", true, true, true, {}, true},
    };
    int run = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path record = folder / ("record-" + std::to_string(++run));
        if (c.record)
            ::Test::WriteAll(record, "0\n");
        // dmidecode is there (unpacked, not configured): it runs all the same.
        Machine machine("server");
        const bool finishes = c.finishes;
        machine.factory.makePackageManager = [&machine, finishes]
        {
            auto manager = std::make_unique<FakePackageManager>(machine.system, false, machine.installs);
            manager->m_finishes = finishes;
            return manager;
        };
        if (c.stopping)
            Util::ProcessGroups::EndAll(std::chrono::milliseconds(0));
        for (int decoders = 0; decoders < 2; ++decoders)
        {
            Data::DmiDecode decoder(machine.factory, record);
            decoder.GetDmiBlock(DmiType::System);
            decoder.GetSmbiosVersion();
        }
        Util::ProcessGroups::ResetForTests();
        EXPECT_EQ(machine.installs, c.asked);
        EXPECT_EQ(fs::exists(record), c.recordAfter);
    }
}

TEST(DmiDecode, ToolsThatCannotBeInstalledOrAreNotTheTool)
{
    {
        Machine machine; // no package manager at all
        machine.factory.makePackageManager = [] { return nullptr; };
        Data::DmiDecode decoder(machine.factory);
        EXPECT_FALSE(decoder.GetDmiBlock(DmiType::Bios));
        EXPECT_FALSE(decoder.GetSmbiosVersion());
    }
    {
        Machine machine; // found, but "--version" fails: not the tool
        machine.system->SetExecutable("dmidecode", kDmiDecodePath);
        machine.system->Answer(kDmiDecodePath, {"--version"}, "", 126);
        machine.system->Answer(kDmiDecodePath, {"-t", "1"}, "Handle 0x1, DMI type 1\n\tA: b\n");
        Data::DmiDecode decoder(machine.factory);
        EXPECT_FALSE(decoder.GetDmiBlock(DmiType::System));
        EXPECT_EQ(machine.installs.size(), 1u);
    }
}

// Once the agent's stop has begun, a "--version" that was ended by it (or not
// started) says nothing of the tool: no package manager is asked to install it.
TEST(DmiDecode, ToolEndedByTheStopIsNotInstalled)
{
    Machine machine;
    machine.system->SetExecutable("dmidecode", kDmiDecodePath);
    machine.system->Answer(kDmiDecodePath, {"--version"}, "", 128 + SIGTERM);
    Data::DmiDecode decoder(machine.factory);
    Util::ProcessGroups::EndAll(std::chrono::milliseconds(0));
    EXPECT_FALSE(decoder.GetDmiBlock(DmiType::System));
    Util::ProcessGroups::ResetForTests();
    EXPECT_TRUE(machine.installs.empty());
}

// Lines of the longest length read, each the worst a backtracking matcher
// could meet (a blank line took it minutes); the results are all that is checked.
TEST(DmiDecode, WorstLinesAtTheLineLimit)
{
    const std::size_t limit = 4096;
    const std::string longValue = std::string(limit - 15, 'v');
    const std::string block = "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n" +
                              std::string(limit, ' ') + "\n" + std::string(limit, ':') +
                              "\n\tManufacturer: " + longValue + "\n" + std::string(limit / 2, 'a') + ":" +
                              std::string(limit / 2 - 2, ' ') + "x\n";
    Machine machine;
    machine.AnswerRaw({"-t", "1"}, block);
    std::string handles = std::string(limit, ' ') + "\n";
    for (std::size_t i = 0; i + 16 < limit; i += 16)
        handles += "Handle 0x, DMI ";
    handles += "\nHandle 0x0400, DMI type 4, 48 bytes\n";
    machine.AnswerRaw({"-t", "4"}, handles);
    machine.AnswerRaw({"-t", "100"}, std::string(limit - 5, ' ') + "SMBIOS\n" + "SMBIOS " +
                                         std::string(limit - 9, '1') + ".\n# SMBIOS 3.3.0 present.\n");
    Data::DmiDecode decoder(machine.factory);
    EXPECT_EQ(decoder.GetDmiBlock(DmiType::System),
              Block({{std::string(limit / 2, 'a'), "x"}, {"manufacturer", longValue}}));
    EXPECT_THAT(decoder.GetDmiHandles(DmiType::Processor), ElementsAre("0x0400"));
    EXPECT_EQ(decoder.GetSmbiosVersion(), "3.3.0");
}
} // namespace
