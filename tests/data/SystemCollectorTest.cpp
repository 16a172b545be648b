#include "data/SystemCollector.h"

#include "data/DmiDecode.h"
#include "data/DmiTypes.h"
#include "tests/data/DmiFixtures.h"
#include "tests/support/FakeUtilFactory.h"
#include "tests/support/NoInstallUtilFactory.h"
#include "tests/support/Sandbox.h"

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Types
{
bool operator==(const SystemData& a, const SystemData& b)
{
    return std::tie(a.manufacturer, a.model, a.dnsHostName, a.domain, a.version, a.serialNumber, a.uuid,
                    a.status) == std::tie(b.manufacturer, b.model, b.dnsHostName, b.domain, b.version,
                                          b.serialNumber, b.uuid, b.status);
}
bool operator==(const ProcessorData& a, const ProcessorData& b)
{
    return std::tie(a.manufacturer, a.name, a.currentSpeed, a.maxSpeed, a.processorCount, a.coreCount,
                    a.logicalProcessorCount) == std::tie(b.manufacturer, b.name, b.currentSpeed, b.maxSpeed,
                                                         b.processorCount, b.coreCount,
                                                         b.logicalProcessorCount);
}
bool operator==(const BiosData& a, const BiosData& b)
{
    return std::tie(a.name, a.manufacturer, a.version, a.biosRevision, a.firmwareRevision, a.releaseDate,
                    a.smbiosMajorVersion, a.smbiosMinorVersion) ==
           std::tie(b.name, b.manufacturer, b.version, b.biosRevision, b.firmwareRevision, b.releaseDate,
                    b.smbiosMajorVersion, b.smbiosMinorVersion);
}
void PrintTo(const SystemData& d, std::ostream* out)
{
    *out << "{" << d.manufacturer << "|" << d.model << "|" << d.dnsHostName << "|" << d.domain << "|"
         << d.version << "|" << d.serialNumber << "|" << d.uuid << "|" << d.status << "}";
}
void PrintTo(const ProcessorData& d, std::ostream* out)
{
    *out << "{" << d.manufacturer << "|" << d.name << "|" << d.currentSpeed << "|" << d.maxSpeed << "|"
         << d.processorCount << "|" << d.coreCount << "|" << d.logicalProcessorCount << "}";
}
void PrintTo(const BiosData& d, std::ostream* out)
{
    *out << "{" << d.name << "|" << d.manufacturer << "|" << d.version << "|" << d.biosRevision << "|"
         << d.firmwareRevision << "|"
         << (d.releaseDate ? std::chrono::system_clock::to_time_t(*d.releaseDate) : -1) << "|"
         << d.smbiosMajorVersion << "|" << d.smbiosMinorVersion << "}";
}
} // namespace Types

namespace
{
using Block = std::map<std::string, std::string>;
using Data::DmiType;
using Test::FakeSystem;
using Test::FakeUtilFactory;

std::chrono::system_clock::time_point Utc(int year, int month, int day)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Answers from tables, for shapes the recorded machines do not have.
class FakeDmi : public Data::IDmiDecode
{
  public:
    std::map<DmiType, Block> blocks;
    std::vector<std::string> handles;
    std::map<std::string, Block> byHandle;
    std::optional<std::string> version;

    std::optional<Block> GetDmiBlock(DmiType type) override
    {
        auto it = blocks.find(type);
        return it == blocks.end() ? std::nullopt : std::optional<Block>(it->second);
    }
    std::vector<std::string> GetDmiHandles(DmiType) override { return handles; }
    std::optional<Block> GetDmiBlockByHandle(const std::string& handle) override
    {
        auto it = byHandle.find(handle);
        return it == byHandle.end() ? std::nullopt : std::optional<Block>(it->second);
    }
    std::optional<std::string> GetSmbiosVersion() override { return version; }
};

struct Rig
{
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    FakeUtilFactory factory{system};
    Rig()
    {
        factory.makePackageManager = [] { return nullptr; };
        system->SetExecutable("hostname", "/usr/bin/hostname");
        system->AnswerShell("/usr/bin/hostname --fqdn", "host1.corp.example\n");
        system->AnswerShell("/usr/bin/hostname --domain", "corp.example\n");
    }
};

TEST(SystemCollector, RecordedMachines)
{
    struct Case
    {
        const char* machine;
        Types::SystemData system;
        Types::ProcessorData processor;
        Types::BiosData bios;
    };
    const std::vector<Case> cases = {
        {"server",
         {"Norvale Systems Inc.", "NR-2740 Rack Server", "host1.corp.example", "corp.example",
          "Not Specified", "4XK9T53", "4C4C4544-0058-4B10-8039-B4C04F543533", "OK"},
         {"Corvan Microsystems", "Corvan(R) Stratus(R) Gold 6130 CPU @ 2.10GHz", "2100 MHz", "4000 MHz", 2,
          16, 32},
         {"Norvale Systems Inc. 2.12 Release 2.12.2", "Norvale Systems Inc.", "2.12.2", "2.12", "",
          Utc(2021, 7, 9), "3", "2"}},
        {"laptop",
         {"Halvard Computing", "Aerolite 14 G3", "host1.corp.example", "corp.example", "ThinEdge 14 G3",
          "PF2XK7QZ", "7a3b1c52-2b1e-11b2-a85c-f9e0b1d7c3a8", "<OUT OF SPEC>"},
         {"Corvan Microsystems", "12th Gen Corvan(R) Core(TM) i7-1260P", "2100 MHz", "4700 MHz", 1, 12, 16},
         {"Halvard Computing 1.11 Release N3MET12W (1.11 )", "Halvard Computing", "N3MET12W (1.11 )", "1.11",
          "1.7", Utc(2022, 3, 15), "3", "4"}},
        {"vm",
         {"Open Virtual Platform", "Standard PC (Q35 + ICH9, 2009)", "host1.corp.example", "corp.example",
          "pc-q35-7.2", "Not Specified", "0c1ad3e4-96f3-4a0b-9d5b-5b2f1c3e8a77", "OK"},
         // Two sockets without core or thread counts.
         {"Open Virtual Platform", "pc-q35-7.2", "2000 MHz", "2000 MHz", 2, 1, 1},
         {"Open Firmware Project 0.0 Release 1.16.2-debian-1.16.2-1", "Open Firmware Project",
          "1.16.2-debian-1.16.2-1", "0.0", "", Utc(2014, 4, 1), "2", "8"}},
    };
    for (const auto& c : cases)
    {
        Rig rig;
        ::Test::LoadDmiMachine(*rig.system, c.machine);
        Data::DmiDecode decoder(rig.factory);
        Data::SystemCollector collector(decoder, rig.factory);
        EXPECT_EQ(collector.GetSystemData(), c.system) << c.machine;
        EXPECT_EQ(collector.GetProcessorData(), c.processor) << c.machine;
        EXPECT_EQ(collector.GetBiosData(), c.bios) << c.machine;
    }
}

TEST(SystemCollector, RaspberryPiWithoutTables)
{
    Rig rig;
    rig.system->SetExecutable("dmidecode", ::Test::kDmiDecodePath);
    rig.system->Answer(::Test::kDmiDecodePath, {"--version"}, "3.4\n");
    for (const char* type : {"0", "1", "4", "100"})
        rig.system->Answer(::Test::kDmiDecodePath, {"-t", type},
                           "# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.\n", 1);
    rig.system->AddFile("/proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
    rig.system->AddFile("/sys/firmware/devicetree/base/serial-number", std::string("10000000a1b2c3d4\0", 17));
    rig.system->AddFile("/proc/cpuinfo", ::Test::ReadFixture("data/cpuinfo/rpi4.txt"));
    rig.system->AddFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", "1500000\n");
    rig.system->AddFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1800999\n");
    Data::DmiDecode decoder(rig.factory);
    Data::SystemCollector collector(decoder, rig.factory);

    EXPECT_EQ(
        collector.GetSystemData(),
        (Types::SystemData{"Raspberry Pi Foundation", "Raspberry Pi 4 Model B Rev 1.4", "host1.corp.example",
                           "corp.example", "c03114", "10000000a1b2c3d4", "", "OK"}));
    // Neither vendor_id nor model name: the hardware line names the chip.
    EXPECT_EQ(collector.GetProcessorData(),
              (Types::ProcessorData{"Broadcom", "BCM2835", "1500 MHz", "1800 MHz", 4, 1, 1}));
    EXPECT_FALSE(collector.GetBiosData());

    rig.system->AddFile("/proc/device-tree/model", "Some Other Board\n");
    EXPECT_FALSE(collector.GetSystemData()) << "not a Raspberry Pi and no tables";
}

TEST(SystemCollector, HostNameCommands)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, ::Test::ProcessRun>> runs;
        std::string dnsHostName;
        std::string domain;
    };
    const std::vector<Case> cases = {
        {"name does not resolve",
         {{"/usr/bin/hostname --fqdn", {1, "hostname: Name or service not known\n"}},
          {"/usr/bin/hostname --short", {0, "box\n"}},
          {"/usr/bin/hostname --domain", {1, "hostname: Name or service not known\n"}}},
         "box",
         ""},
        {"only the bare command",
         {{"/usr/bin/hostname --fqdn", {1, ""}},
          {"/usr/bin/hostname --short", {0, ""}},
          {"/usr/bin/hostname", {0, " box \n"}}},
         "box",
         ""},
        {"domain prints a line feed",
         {{"/usr/bin/hostname --fqdn", {0, "box\n"}}, {"/usr/bin/hostname --domain", {0, "\n"}}},
         "box",
         ""},
        {"no tool", {}, "", ""},
    };
    for (const auto& c : cases)
    {
        auto system = std::make_shared<FakeSystem>();
        FakeUtilFactory factory(system);
        if (!c.runs.empty())
            system->SetExecutable("hostname", "/usr/bin/hostname");
        for (const auto& [command, run] : c.runs)
            system->AnswerSequence(command, {run});
        FakeDmi dmi;
        dmi.blocks[DmiType::System] = {{"manufacturer", "M"}};
        Data::SystemCollector collector(dmi, factory);
        auto data = collector.GetSystemData();
        ASSERT_TRUE(data) << c.name;
        EXPECT_EQ(data->dnsHostName, c.dnsHostName) << c.name;
        EXPECT_EQ(data->domain, c.domain) << c.name;
    }

    auto system = std::make_shared<FakeSystem>();
    FakeUtilFactory factory(system);
    FakeDmi dmi;
    Data::SystemCollector collector(dmi, factory);
    EXPECT_FALSE(collector.GetHostname());
    EXPECT_FALSE(collector.GetMachineArchitecture());
    // A tool that is not on the search path is never started, through a shell or otherwise.
    EXPECT_TRUE(system->Commands().empty());
    system->SetExecutable("hostname", "/usr/bin/hostname");
    system->SetExecutable("uname", "/usr/bin/uname");
    system->AnswerShell("/usr/bin/hostname", "box\n");
    system->AnswerShell("/usr/bin/uname -m", "x86_64\n");
    EXPECT_EQ(collector.GetHostname(), "box");
    EXPECT_EQ(collector.GetMachineArchitecture(), "x86_64");
    EXPECT_EQ(collector.GetAgentArchitecture(), "x86_64");
    system->AnswerShell("/usr/bin/uname -m", "aarch64\n");
    EXPECT_EQ(collector.GetAgentArchitecture(), "x86_64") << "the build's, not the machine's";
    // The kernel's name comes first; the tool only answers without /proc.
    system->AddFile("/proc/sys/kernel/hostname", "kernel-box\n");
    system->ClearCalls();
    EXPECT_EQ(collector.GetHostname(), "kernel-box");
    EXPECT_TRUE(system->Commands().empty());
    system->AddFile("/proc/sys/kernel/hostname", "");
    EXPECT_EQ(collector.GetHostname(), std::nullopt);
    // The machine's answer is asked once, not at every full registration.
    system->ClearCalls();
    EXPECT_EQ(collector.GetMachineArchitecture(), "x86_64");
    EXPECT_TRUE(system->Commands().empty());
}

TEST(SystemCollector, SystemBootStatus)
{
    const std::vector<std::pair<std::optional<Block>, std::string>> table = {
        {Block{{"status", "No errors detected"}}, "OK"},
        {Block{{"status", "NO ERRORS"}}, "OK"},
        {Block{{"status", "Hardware failure"}}, "Hardware failure"},
        {Block{{"other", "x"}}, ""},
        {std::nullopt, ""},
    };
    for (const auto& [boot, status] : table)
    {
        Rig rig;
        FakeDmi dmi;
        dmi.blocks[DmiType::System] = {{"product name", "P"}};
        if (boot)
            dmi.blocks[DmiType::SystemBoot] = *boot;
        Data::SystemCollector collector(dmi, rig.factory);
        auto data = collector.GetSystemData();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->status, status);
        EXPECT_EQ(data->model, "P");
        EXPECT_EQ(data->serialNumber, "") << "a missing key leaves its field empty";
    }
}

TEST(SystemCollector, ProcessorCountsFromTables)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> handles;
        std::map<std::string, Block> byHandle;
        std::uint32_t processors, cores, logical;
    };
    const std::vector<Case> cases = {
        {"two sockets of 8 cores and 16 threads",
         {"0x1", "0x2"},
         {{"0x1", {{"core count", "8"}, {"thread count", "16"}}},
          {"0x2", {{"core count", "8"}, {"thread count", "16"}}}},
         2,
         16,
         32},
        {"no counts", {"0x1", "0x2"}, {{"0x1", {}}, {"0x2", {}}}, 2, 1, 1},
        {"no handles", {}, {}, 1, 1, 1},
        {"a handle without block", {"0x1", "0x2"}, {{"0x2", {{"core count", "4"}}}}, 2, 4, 4},
        {"more cores than threads",
         {"0x1"},
         {{"0x1", {{"core count", "6"}, {"thread count", "2"}}}},
         1,
         6,
         6},
        {"garbage counts", {"0x1"}, {{"0x1", {{"core count", "Unknown"}, {"thread count", "-4"}}}}, 1, 1, 1},
    };
    for (const auto& c : cases)
    {
        Rig rig;
        FakeDmi dmi;
        dmi.blocks[DmiType::Processor] = {
            {"manufacturer", "M"}, {"version", "V"}, {"current speed", "1 MHz"}};
        dmi.handles = c.handles;
        dmi.byHandle = c.byHandle;
        Data::SystemCollector collector(dmi, rig.factory);
        auto data = collector.GetProcessorData();
        ASSERT_TRUE(data) << c.name;
        EXPECT_EQ(data->processorCount, c.processors) << c.name;
        EXPECT_EQ(data->coreCount, c.cores) << c.name;
        EXPECT_EQ(data->logicalProcessorCount, c.logical) << c.name;
        EXPECT_EQ(data->name, "V");
        EXPECT_EQ(data->maxSpeed, "") << c.name;
    }
}

TEST(SystemCollector, ProcessorFromCpuInfo)
{
    const std::string cur = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq";
    const std::string max = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<Types::ProcessorData> expected;
    };
    const std::vector<Case> cases = {
        {"four entries of two cores",
         {{"/proc/cpuinfo", ::Test::ReadFixture("data/cpuinfo/x86-4cpu.txt")}, {cur, "999000\n"}},
         Types::ProcessorData{"GenuineCorvan", "Corvan(R) Core(TM) i5-8250U CPU @ 1.60GHz", "1800.000 MHz",
                              "1800.000 MHz", 4, 2, 2}},
        {"no MHz line, cpufreq current only",
         {{"/proc/cpuinfo", "processor\t: 0\nmodel name\t: Chip\n"}, {cur, "1500000\n"}},
         Types::ProcessorData{"", "Chip", "1500 MHz", "", 1, 1, 1}},
        {"no MHz line, no cpufreq",
         {{"/proc/cpuinfo", "processor\t: 0\nvendor_id\t: V\n"}},
         Types::ProcessorData{"V", "", "", "", 1, 1, 1}},
        {"unreadable cpufreq values",
         {{"/proc/cpuinfo", "processor\t: 0\nvendor_id\t: V\ncpu cores\t: many\n"}, {cur, "n/a"}, {max, ""}},
         Types::ProcessorData{"V", "", "", "", 1, 1, 1}},
        {"no processor lines",
         {{"/proc/cpuinfo", "vendor_id\t: V\n"}},
         Types::ProcessorData{"V", "", "", "", 1, 1, 1}},
        {"hardware not BCM",
         {{"/proc/cpuinfo", "Hardware\t: Other SoC\n"}},
         Types::ProcessorData{"", "Other SoC", "", "", 1, 1, 1}},
        {"overlong line skipped",
         {{"/proc/cpuinfo", "processor\t: 0\nflags\t: " + std::string(1 << 20, 'f') + "\nvendor_id\t: V\n"}},
         Types::ProcessorData{"V", "", "", "", 1, 1, 1}},
        {"worst lines at the line limit",
         {{"/proc/cpuinfo", "processor\t: 0\n" + std::string(4096, ' ') + "\n" + std::string(4096, ':') +
                                "\nvendor_id\t: " + std::string(4096 - 12, 'v') + "\n"}},
         Types::ProcessorData{std::string(4096 - 12, 'v'), "", "", "", 1, 1, 1}},
        {"nothing parsable", {{"/proc/cpuinfo", "garbage\n\n:\n"}}, std::nullopt},
        {"empty file", {{"/proc/cpuinfo", ""}}, std::nullopt},
        {"no file", {}, std::nullopt},
    };
    for (const auto& c : cases)
    {
        Rig rig;
        for (const auto& [path, content] : c.files)
            rig.system->AddFile(path, content);
        FakeDmi dmi; // no tables
        Data::SystemCollector collector(dmi, rig.factory);
        EXPECT_EQ(collector.GetProcessorData(), c.expected) << c.name;
    }
}

TEST(SystemCollector, BiosFields)
{
    struct Case
    {
        const char* name;
        Block bios;
        std::optional<std::string> smbios;
        Types::BiosData expected;
    };
    const std::vector<Case> cases = {
        {"vendor, version and revision",
         {{"vendor", "V"}, {"version", "1.2"}, {"bios revision", "5.17"}, {"release date", "12/01/2006"}},
         "2.7",
         {"V 5.17 Release 1.2", "V", "1.2", "5.17", "", Utc(2006, 12, 1), "2", "7"}},
        {"no revision",
         {{"vendor", "V"}, {"version", "1.2"}, {"release date", "not a date"}},
         "3",
         {"V", "V", "1.2", "", "", std::nullopt, "", ""}},
        {"no vendor",
         {{"version", "1.2"}, {"bios revision", "5"}},
         std::nullopt,
         {"", "", "1.2", "5", "", std::nullopt, "", ""}},
    };
    for (const auto& c : cases)
    {
        Rig rig;
        FakeDmi dmi;
        dmi.blocks[DmiType::Bios] = c.bios;
        dmi.version = c.smbios;
        Data::SystemCollector collector(dmi, rig.factory);
        EXPECT_EQ(collector.GetBiosData(), c.expected) << c.name;
    }
    Rig rig;
    FakeDmi none;
    Data::SystemCollector collector(none, rig.factory);
    EXPECT_FALSE(collector.GetBiosData());
}
} // namespace

namespace
{
// This machine, for real, without installing anything: a VM without SMBIOS
// tables (and here without dmidecode). What comes back must be true.
TEST(SystemCollector, ThisMachine)
{
    ::Test::NoInstallUtilFactory factory;
    Data::DmiDecode decoder(factory);
    Data::SystemCollector collector(decoder, factory);

    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(collector.GetHostname(), std::string(name));
    utsname uts{};
    ASSERT_EQ(uname(&uts), 0);
    EXPECT_EQ(collector.GetMachineArchitecture(), std::string(uts.machine));

    const bool hasTables = std::filesystem::exists("/sys/firmware/dmi/tables/DMI");
    auto processor = collector.GetProcessorData();
    ASSERT_TRUE(processor) << "/proc/cpuinfo is always there";
    const auto cpuInfo = ::Test::ReadAll("/proc/cpuinfo");
    if (!hasTables)
    {
        EXPECT_NE(cpuInfo.find(processor->name), std::string::npos) << processor->name;
        std::size_t entries = 0;
        for (std::size_t at = 0; (at = cpuInfo.find("processor\t:", at)) != std::string::npos; ++at)
            ++entries;
        EXPECT_EQ(processor->processorCount, std::max<std::size_t>(entries, 1));
        EXPECT_FALSE(collector.GetBiosData()) << "no tables, no BIOS record";
        if (!std::filesystem::exists("/proc/device-tree/model"))
        {
            EXPECT_FALSE(collector.GetSystemData()) << "no tables and no board model: nothing to say";
        }
    }
    // Asked for, never installed by a test.
    for (const auto& package : *factory.refusedInstalls)
        EXPECT_EQ(package, "dmidecode");
}
} // namespace
