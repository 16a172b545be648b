#include "data/Processes.h"

#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "util/UtilFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Order = Data::IProcesses::SortOrder;

const char* const kCommand = "ps axo pid,%cpu,%mem,rss,time,nlwp,user,command";

struct Fixture
{
    std::shared_ptr<::Test::FakeSystem> system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory factory{system};
};

std::vector<int> Pids(const std::vector<Types::ProcessInfo>& processes)
{
    std::vector<int> pids;
    for (const auto& process : processes)
        pids.push_back(process.pid);
    return pids;
}

std::string Line(int pid, const std::string& cpu, const std::string& memory, const std::string& rss,
                 const std::string& command = "/bin/true")
{
    return std::to_string(pid) + " " + cpu + " " + memory + " " + rss + " 00:00:01 1 root " + command + "\n";
}

TEST(Processes, FixtureListingGivesEveryUsableLineInOrder)
{
    Fixture f;
    f.system->AnswerShell(kCommand, ::Test::ReadFixture("data/ps_axo.txt"));
    ::Test::LogCapture log;
    Data::Processes processes(f.factory);

    auto list = processes.GetProcesses();

    EXPECT_THAT(f.system->Commands(), ElementsAre(kCommand));
    // The header, the blank line, the two broken lines and ps itself give nothing.
    ASSERT_THAT(Pids(list), ElementsAre(1, 2, 612, 980, 1201, 1400, 1500));
    const auto& init = list[0];
    EXPECT_DOUBLE_EQ(init.cpuPercent, 0.1);
    EXPECT_DOUBLE_EQ(init.memoryPercent, 0.3);
    EXPECT_EQ(init.residentSize, 12800u * 1024u);
    EXPECT_EQ(init.threadCount, 1u);
    EXPECT_EQ(init.cpuTime, 31u);
    EXPECT_EQ(init.user, "root");
    EXPECT_EQ(init.command, "/sbin/init splash");

    EXPECT_EQ(list[2].residentSize, 2097152u);
    EXPECT_EQ(list[2].cpuTime, 3723u);
    EXPECT_EQ(list[2].user, "www-data");
    EXPECT_EQ(list[2].threadCount, 17u);
    EXPECT_EQ(list[3].cpuTime, 176523u);
    EXPECT_EQ(list[3].user, "systemd+");
    // The days form of ps; inner runs of blanks of the command are kept.
    EXPECT_EQ(list[4].cpuTime, ((4u + 3u * 24u) * 3600u) + 5u * 60u + 6u);
    EXPECT_EQ(list[4].user, "1001");
    EXPECT_EQ(list[4].command, "/opt/db/bin/dbd --config=/etc/db.conf   --verbose");
    // A time in another form still reports the process, with no time.
    EXPECT_EQ(list[5].cpuTime, 0u);
    EXPECT_EQ(list[6].user, "müller");
    EXPECT_EQ(list[6].command, "/usr/bin/vim  notes.txt");

    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                ElementsAre("Skipped 2 unreadable line(s) of the process list"));
}

TEST(Processes, CpuTimeForms)
{
    struct Case
    {
        const char* text;
        std::optional<std::uint64_t> seconds;
    };
    const Case cases[] = {
        {"00:00:00", 0},
        {"01:02:03", 3723},
        {"02:01:02:03", 176523},
        {"2-01:02:03", 176523},
        {"123-00:00:01", 123ull * 86400 + 1},
        {"99:59:59", 99 * 3600 + 59 * 60 + 59},
        {"1:02:03", std::nullopt},
        {"01:02", std::nullopt},
        {"01:02:03:04:05", std::nullopt},
        {"1-02:01:02:03", std::nullopt},
        {"-01:02:03", std::nullopt},
        {"x-01:02:03", std::nullopt},
        {"01:02:0x", std::nullopt},
        {"01:02:03 ", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999-00:00:00", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Data::Processes::ParseCpuTime(c.text), c.seconds) << "time text: \"" << c.text << "\"";
}

TEST(Processes, LinesThatDoNotFitTheColumnsAreSkipped)
{
    struct Case
    {
        std::string line;
        bool kept;
    };
    const Case cases[] = {
        {"7 0.0 0.0 100 00:00:01 1 root /bin/true", true},
        {"   7\t0.0 0.0 100 00:00:01 1 root /bin/true", true},
        {"7 0.0 0.0 100 00:00:01 1 root", false},  // no command
        {"7 0.0 0.0 100 00:00:01 1 root ", false}, // one blank is not a command
        {"7 0.0 0.0 100 00:00:01 1 root  ", true}, // the last blank is, as ps's pattern has it
        {"7a 0.0 0.0 100 00:00:01 1 root /bin/true", false},
        {"-7 0.0 0.0 100 00:00:01 1 root /bin/true", false},
        {"7 0.0 0.0 1e3 00:00:01 1 root /bin/true", false},
        {"7 nan 0.0 100 00:00:01 1 root /bin/true", false},
        {"7 inf 0.0 100 00:00:01 1 root /bin/true", false},
        {"7 1.5x 0.0 100 00:00:01 1 root /bin/true", true}, // trailing text after the number is ignored
        {"7 0.0 0.0 100 00:00:01 4294967296 root /bin/true", false},
        {"2147483648 0.0 0.0 100 00:00:01 1 root /bin/true", false},
        {"7 0.0 0.0 18014398509481984 00:00:01 1 root /bin/true", false}, // bytes would not fit
        {"7 0.0 0.0 100 00:00:01 1 root /bin/true\r", false},
        {"7 0.0 0.0 100 00:00:01 1 root ps axo pid", false},
        {"7 0.0 0.0 100 00:00:01 1 root psql -U postgres", true},
    };
    for (const auto& c : cases)
    {
        auto parsed = Data::Processes::ParseListing("  PID HEADER\n" + c.line + "\n");
        EXPECT_EQ(parsed.size(), c.kept ? 1u : 0u) << "line: \"" << c.line << "\"";
    }
    auto lastBlank = Data::Processes::ParseListing("7 0.0 0.0 100 00:00:01 1 root  ");
    ASSERT_EQ(lastBlank.size(), 1u);
    EXPECT_EQ(lastBlank[0].command, " ");
}

TEST(Processes, LongCommandLinesAndControlBytesAreKeptWhole)
{
    const std::string longCommand = "/usr/bin/java " + std::string(512 * 1024, 'x') + " -jar app.jar";
    const std::string oddCommand = std::string("/bin/odd \x01\x1b[31m\t") + std::string(1, '\0') + "end";
    auto parsed = Data::Processes::ParseListing(Line(1, "0.0", "0.0", "1", longCommand) +
                                                Line(2, "0.0", "0.0", "1", oddCommand));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].command, longCommand);
    EXPECT_EQ(parsed[1].command, oddCommand);
}

TEST(Processes, SortOrdersPutTheHighestFirst)
{
    Fixture f;
    f.system->AnswerShell(kCommand, "  PID %CPU %MEM RSS TIME NLWP USER COMMAND\n" +
                                        Line(10, "5.0", "1.0", "300") + Line(11, "12.5", "0.5", "100") +
                                        Line(12, "0.3", "9.0", "200"));
    Data::Processes processes(f.factory);

    EXPECT_THAT(Pids(processes.GetProcessesSortedBy(Order::Cpu)), ElementsAre(11, 10, 12));
    EXPECT_THAT(Pids(processes.GetProcessesSortedBy(Order::Memory)), ElementsAre(12, 10, 11));
    EXPECT_THAT(Pids(processes.GetProcessesSortedBy(Order::ResidentSize)), ElementsAre(10, 12, 11));
    EXPECT_THAT(processes.GetProcessesSortedBy(static_cast<Order>(3)), IsEmpty());
    // The unsorted list keeps ps's order.
    EXPECT_THAT(Pids(processes.GetProcesses()), ElementsAre(10, 11, 12));
}

TEST(Processes, EqualSharesKeepEveryProcess)
{
    Fixture f;
    std::string output;
    for (int pid = 1; pid <= 200; ++pid)
        output += Line(pid, pid % 3 == 0 ? "1.0" : "2.0", "0.0", "1");
    f.system->AnswerShell(kCommand, output);
    Data::Processes processes(f.factory);

    auto sorted = processes.GetProcessesSortedBy(Order::Cpu);
    ASSERT_EQ(sorted.size(), 200u);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const auto& a, const auto& b) { return a.cpuPercent > b.cpuPercent; }));
}

TEST(Processes, FailedRunsGiveEmptyLists)
{
    {
        Fixture f;
        f.system->AnswerShell(kCommand, ::Test::ReadFixture("data/ps_axo.txt"), 1);
        Data::Processes processes(f.factory);
        EXPECT_THAT(processes.GetProcesses(), IsEmpty());
        EXPECT_THAT(processes.GetProcessesSortedBy(Order::Cpu), IsEmpty());
    }
    {
        // No answer: the run does not start.
        Fixture f;
        Data::Processes processes(f.factory);
        EXPECT_THAT(processes.GetProcesses(), IsEmpty());
        EXPECT_THAT(processes.GetProcessesSortedBy(Order::Memory), IsEmpty());
    }
    {
        Fixture f;
        f.system->AnswerShell(kCommand, "garbage\n\n\x01\x02\n");
        Data::Processes processes(f.factory);
        EXPECT_THAT(processes.GetProcesses(), IsEmpty());
    }
}

// Each question makes its own process list, so one warning per spell holds
// across lists: when ps is missing, and when lines cannot be read.
TEST(Processes, OneWarningPerSpellOfFailure)
{
    Fixture good;
    good.system->AnswerShell(kCommand, Line(1, "0.0", "0.0", "1"));
    Data::Processes(good.factory).GetProcesses(); // ends a spell an earlier test may have left open
    const auto lines = [](const ::Test::LogCapture& log)
    {
        std::vector<std::string> result;
        for (const auto& line : log.Lines())
            result.push_back(line.message);
        return result;
    };
    ::Test::LogCapture log;
    Fixture missing;
    missing.system->AnswerShell(kCommand, "sh: 1: ps: not found\n", 127);
    Fixture unstartable;
    Fixture garbled;
    garbled.system->AnswerShell(kCommand, "header\n" + Line(2, "x", "0.0", "1") + Line(3, "0.0", "0.0", "1"));
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(Data::Processes(missing.factory).GetProcesses(), IsEmpty());
    EXPECT_THAT(Data::Processes(unstartable.factory).GetProcessesSortedBy(Order::Cpu), IsEmpty());
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(Pids(Data::Processes(garbled.factory).GetProcesses()), ElementsAre(3));
    EXPECT_THAT(Pids(Data::Processes(good.factory).GetProcesses()), ElementsAre(1));
    EXPECT_THAT(Data::Processes(missing.factory).GetProcesses(), IsEmpty());
    EXPECT_THAT(lines(log),
                ElementsAre("Failed to list processes: ps exited with code 127", "Listed processes again",
                            "Skipped 1 unreadable line(s) of the process list",
                            "Every line of the process list is readable again",
                            "Failed to list processes: ps exited with code 127"));
}

TEST(Processes, ThisMachinesPsListsThisProcess)
{
    Util::UtilFactory real;
    Data::Processes processes(real);

    auto list = processes.GetProcesses();
    const int self = static_cast<int>(getpid());
    auto found = std::find_if(list.begin(), list.end(), [self](const auto& p) { return p.pid == self; });
    ASSERT_NE(found, list.end());
    EXPECT_GT(found->residentSize, 0u);
    EXPECT_GE(found->threadCount, 1u);
    EXPECT_NE(found->command.find("data_ProcessesTest"), std::string::npos) << found->command;
    for (const auto& process : list)
        EXPECT_NE(process.command.rfind("ps ", 0), 0u) << process.command;
}
} // namespace
