// How a script reaches its shell and how the values of its output variables
// come back: the report's form as read, and a body that no command line and
// no process the script starts can show.

#include "scripts/ScriptBody.h"

#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
using Values = std::map<std::string, std::string>;

std::string Report(std::initializer_list<std::string> parts)
{
    std::string report;
    for (const auto& part : parts)
        report.append(part).push_back('\0');
    return report;
}

// Every process's command line, its arguments joined by NUL.
std::vector<std::string> CommandLines()
{
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends meanwhile reads as empty.
        lines.push_back(::Test::ReadProcFile((entry.path() / "cmdline").string()));
    }
    return lines;
}

// What the process's descriptors lead to.
std::vector<std::string> DescriptorTargets(pid_t pid)
{
    std::vector<std::string> targets;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
    return targets;
}
} // namespace

TEST(ScriptBodyTest, TheReportIsReadWholeOrNotAtAll)
{
    const std::vector<std::string> names = {"A", "B"};
    struct Case
    {
        const char* what;
        std::string report;
        std::optional<Values> values;
    };
    const Case cases[] = {
        {"two values", Report({"A", "1", "B", "two\nlines", ""}), Values{{"A", "1"}, {"B", "two\nlines"}}},
        {"one left unset", Report({"B", "x", ""}), Values{{"B", "x"}}},
        {"none", Report({""}), Values{}},
        {"an empty value", Report({"A", "", ""}), Values{{"A", ""}}},
        {"a value that looks like a listing", Report({"A", "x\nB=forged", ""}), Values{{"A", "x\nB=forged"}}},
        {"bytes of every kind", Report({"A", "\x01\xff\r\n=", ""}), Values{{"A", "\x01\xff\r\n="}}},
        {"nothing at all", "", std::nullopt},
        {"cut before its end", Report({"A", "1"}), std::nullopt},
        {"cut in a value",
         std::string("A\0"
                     "12",
                     4),
         std::nullopt},
        {"cut after a name", std::string("A\0", 2), std::nullopt},
        {"a name not asked for", Report({"C", "1", ""}), std::nullopt},
        {"a name twice", Report({"A", "1", "A", "2", ""}), std::nullopt},
        {"more after the end", Report({"A", "1", "", "B"}), std::nullopt},
        {"two ends", Report({"", ""}), std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Scripts::ScriptBody::ParseValues(c.report, names), c.values);
    }
}

TEST(ScriptBodyTest, OnlyShellNamesAreReported)
{
    for (const char* name : {"A", "_", "ovik_1", "Result_2", "__x"})
        EXPECT_TRUE(Scripts::ScriptBody::IsShellName(name)) << name;
    for (const char* name : {"", "1A", "A-B", "A B", "A=B", "$(id)", "A;B", "caf\xc3\xa9", "A\nB"})
        EXPECT_FALSE(Scripts::ScriptBody::IsShellName(name)) << name;
}

// While a script runs, its body is in no command line (ps shows every one to
// every user), and what the script starts holds none of the agent's files:
// a program it runs as another user could read the body or forge the values.
TEST(ScriptBodyTest, NoCommandLineAndNoChildHoldsTheBody)
{
    ::Test::TempDir dir;
    const auto started = dir / "started";
    for (const std::vector<std::string>& outputs :
         {std::vector<std::string>{}, std::vector<std::string>{"OUT"}})
    {
        SCOPED_TRACE(outputs.size());
        std::filesystem::remove(started);
        const std::string secret = "token-7c1e9f" + std::to_string(outputs.size());
        const std::string text = "password=" + secret + "\nsleep 30.0289 & echo $! > " + started.string() +
                                 "\nexport OUT=done; wait\n";
        const Scripts::ScriptBody body("/bin/bash", text, "test script", outputs);
        Util::Process::Supervision supervision;
        supervision.logName = "test script";
        pid_t shell = 0;
        auto run = std::async(std::launch::async,
                              [&]
                              {
                                  Util::Process process(
                                      body.Command(), std::string(), {}, [&](pid_t pid) { shell = pid; },
                                      supervision);
                                  return process.GetExitCode();
                              });
        ASSERT_TRUE(::Test::WaitUntil(
            [&]
            {
                std::error_code error;
                return std::filesystem::file_size(started, error) > 0 && !error;
            },
            30s));
        pid_t sleeper = 0;
        std::ifstream(started) >> sleeper;
        ASSERT_GT(sleeper, 0);
        for (const auto& line : CommandLines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        for (const pid_t pid : {shell, sleeper})
            for (const auto& target : DescriptorTargets(pid))
                EXPECT_EQ(target.find("ovik-"), std::string::npos) << pid << ": " << target;
        kill(sleeper, SIGTERM);
        ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(run.get(), 0);
        if (!outputs.empty())
        {
            EXPECT_EQ(body.Values(), (Values{{"OUT", "done"}}));
        }
    }
}
