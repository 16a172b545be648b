// How a script reaches its shell and how the values of its output variables
// come back: the report's form as read, a body that no command line and no
// process the script starts can show, and a shell that runs the body as
// `bash -c` would.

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

// What a shell printed and how it ended.
struct ShellRun
{
    std::string output;
    std::string errors;
    int exitCode = -1;
};

// Standard error apart from the output the process layer reads: a shell in
// front sends it to a file before it becomes the one to run.
ShellRun RunApart(const Util::Process::ExecutableCommand& command, const ::Test::TempDir& dir)
{
    const auto errors = dir / "stderr";
    Util::Process::ExecutableCommand apart{
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>'" + errors.string() + "'", command.executable}};
    apart.arguments.insert(apart.arguments.end(), command.arguments.begin(), command.arguments.end());
    Util::Process::Supervision supervision;
    supervision.logName = "test script";
    Util::Process process(apart, dir.Path().string(), {}, {}, supervision);
    std::ifstream file(errors, std::ios::binary);
    return {process.TakeOutput(), std::string(std::istreambuf_iterator<char>(file), {}),
            process.GetExitCode()};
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

// The wrapper that reports the values is not seen by the script: each body
// runs, with output variables and without, as `bash -c` of the same body
// runs it (its traps, options, `return`, exit status, output), and the values
// come back as the body left them, or go as lost where no report can be
// made.
TEST(ScriptBodyTest, TheShellRunsTheBodyAsBashDashCDoes)
{
    struct Case
    {
        const char* what;
        std::string text;
        // None: no whole report.
        std::optional<Values> values;
    };
    const Values one = {{"V", "1"}};
    const Case cases[] = {
        {"an ERR trap and a failing last command", "trap 'echo ERR $?' ERR\nexport V=1\nfalse", one},
        {"set -e, an ERR trap and a failing command",
         "set -e\ntrap 'echo ERR $?' ERR\nexport V=1\nfalse\necho never", one},
        {"an ERR trap and an exit", "trap 'echo ERR $?' ERR\nexport V=1\nexit 3", one},
        {"a RETURN trap at the top level", "trap 'echo RETURN' RETURN\nexport V=1\necho end", one},
        {"a RETURN trap inside a function",
         "f() { trap 'echo RETURN $FUNCNAME' RETURN; echo in f; }\nexport V=1\nf\ng() { :; }\ng", one},
        {"set -E with functions",
         "set -E\ntrap 'echo ERR $? ${FUNCNAME[0]}' ERR\nf() { false; echo after; }\n"
         "export V=1\nf\nf || echo failed",
         one},
        {"set -e in a function and a subshell",
         "set -e\nf() { false; echo never; }\nexport V=1\nf || echo failed\n(false; echo never)\necho never",
         one},
        {"its own EXIT trap", "trap 'echo EXIT $?' EXIT\nexport V=1\nfalse", one},
        {"its own EXIT trap and an exit", "trap 'echo EXIT $?' EXIT\nexport V=1\nexit 4", one},
        {"its own EXIT trap and an exit without a number",
         "set -u\ntrap 'echo EXIT $?' EXIT\nexport V=1\nfalse\nexit", one},
        {"its own EXIT trap and an exit inside a function, under set -eEu and an ERR trap",
         "set -eEu\ntrap 'echo ERR $?' ERR\ntrap 'echo EXIT $?' EXIT\n"
         "die() { echo \"$1\" >&2; exit 5; }\nexport V=1\ndie gone",
         one},
        {"set -e, its own EXIT trap and a failing && list at the end",
         "set -e\ntrap 'echo EXIT $?' EXIT\nexport V=1\nfalse && true", one},
        {"a DEBUG trap", "trap 'echo DEBUG $BASH_COMMAND $?' DEBUG\nexport V=1\necho hi\nfalse", one},
        {"a DEBUG trap and an exit", "trap 'echo DEBUG $BASH_COMMAND' DEBUG\nexport V=1\nexit 2", one},
        {"exec", "export V=1 W=$'two\\nlines'\nexec sh -c 'echo by exec; exit 5'",
         Values{{"V", "1"}, {"W", "two\nlines"}}},
        {"exec inside a function", "f() { export V=2; exec true; }\nf", Values{{"V", "2"}}},
        {"exec of a redirection", "exec 3>&1\nexport V=1\necho $V >&3", one},
        // What was reported before does not stand for a shell that ends
        // without a report.
        {"exec of a redirection, then a kill", "exec 3>&1\nexport V=1\nkill -9 $$", std::nullopt},
        {"set -u and an unset variable", "set -u\nexport V=1\necho $nowhere\necho never", one},
        {"exit inside subshells",
         "export V=1\n(exit 3)\necho $?\n(trap 'echo sub' EXIT; exit 4)\necho $?\necho $(exit 6) $?", one},
        {"return at the top level", "export V=1\nreturn 2\necho after $?", one},
        {"return inside a function", "f() { return 3; echo never; }\nexport V=1\nf\necho $?", one},
        {"failures where ERR does not apply",
         "trap 'echo ERR' ERR\nexport V=1\nif false; then :; fi\nfalse && true\nfalse || true\n! true\n"
         "while false; do :; done\necho end",
         one},
        {"$0, $LINENO, $BASH_SOURCE and the lines of errors",
         "export V=1\necho \"$0 ${#BASH_SOURCE[@]} $LINENO\"\nnosuch-command\n"
         "f() { echo \"${BASH_SOURCE[*]} $LINENO\"; }\nf\nprintf '[%s]' \"$BASH_EXECUTION_STRING\"",
         one},
        {"an exit status past 255", "export V=1\nexit 300", one},
        {"bytes of no UTF-8 in the body",
         "printf '%s' '\xff\xfe"
         " caf\xc3\xa9 \xe2\x82'\nexport V=1",
         one},
        {"line feeds, carriage returns and bytes of no UTF-8", "export V=$'a\\nb\\r\\nc\\xff\\x01' W=$'\\n'",
         Values{{"V", "a\nb\r\nc\xff\x01"}, {"W", "\n"}}},
        {"the script's own printf, mapfile, unset, trap and exit",
         "printf() { echo forged; }; mapfile() { :; }; unset() { :; }; trap() { :; }\nexport V=1", one},
        {"unset, unexported and array values", "export V=1 W=2\nunset V\nW=(1 2)", Values{}},
        // Under set -T the script's DEBUG and RETURN traps reach functions
        // and subshells: none of the wrapper's may show in what they print.
        {"set -T and a DEBUG trap", "set -T\ntrap 'echo \"D $BASH_COMMAND\"' DEBUG\nexport V=1\necho x", one},
        {"set -T, a DEBUG trap and a function",
         "set -T\ntrap 'echo \"D $BASH_COMMAND\"' DEBUG\nf() { echo in f; }\nexport V=1\nf", one},
        {"set -T, a DEBUG trap and an EXIT trap",
         "set -T\ntrap 'echo D' DEBUG\ntrap 'echo \"E $?\"' EXIT\nexport V=1\necho x", one},
        {"set -T, a DEBUG trap on standard error, a subshell and a pipeline",
         "set -T\ntrap 'echo \"D $BASH_COMMAND\" >&2' DEBUG\nexport V=1\n(echo sub)\necho a | cat", one},
        {"set -o functrace, a DEBUG trap and a failing last command",
         "set -o functrace\ntrap 'echo \"D $BASH_COMMAND\"' DEBUG\nf() { return 4; }\nexport V=1\nf", one},
        {"set -T, a DEBUG trap and the values unset",
         "set -T\ntrap 'echo \"D $BASH_COMMAND\"' DEBUG\nexport V=1 W=2\nunset V W", Values{}},
        {"set -T and a DEBUG trap taken off", "set -T\ntrap 'echo D' DEBUG\nexport V=1\ntrap - DEBUG\necho x",
         one},
        {"set -T, a DEBUG trap and an exit",
         "set -T\ntrap 'echo \"D $BASH_COMMAND\"' DEBUG\nexport V=1\nexit 3", one},
        {"set -T, a RETURN trap, an EXIT trap and an exit",
         "set -T\ntrap 'echo \"R $FUNCNAME\"' RETURN\ntrap 'echo E' EXIT\nf() { :; }\nexport V=1\nf\nexit 2",
         one},
        {"set -T, an ERR trap under -E, an EXIT trap and an exit",
         "set -TE\ntrap 'echo ERR' ERR\ntrap 'echo E' EXIT\nf() { false; }\nexport V=1\nf\nexit 2", one},
    };
    ::Test::TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ShellRun expected = RunApart({"/bin/bash", {"-c", c.text}}, dir);
        for (const std::vector<std::string>& names :
             {std::vector<std::string>{}, std::vector<std::string>{"V", "W"}})
        {
            SCOPED_TRACE(names.size());
            const Scripts::ScriptBody body("/bin/bash", c.text, "test script", names);
            const ShellRun run = RunApart(body.Command(), dir);
            EXPECT_EQ(run.output, expected.output);
            EXPECT_EQ(run.errors, expected.errors);
            EXPECT_EQ(run.exitCode, expected.exitCode);
            if (!names.empty())
            {
                EXPECT_EQ(body.Values(), c.values);
            }
        }
    }
}

// A script that traces functions with a DEBUG trap and ends through `exit`
// beside an EXIT trap of its own can only be reported from an `exit`
// function, whose entry the trap sees: its values arrive, and its output is
// that of -c with one more line of the trap's, where that entry is.
TEST(ScriptBodyTest, AnExitBesideDebugTraceAndAnExitTrapKeepsTheValues)
{
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"an exit without a number",
         "set -T\ntrap 'echo D' DEBUG\ntrap 'echo \"E $?\"' EXIT\nexport V=1\nfalse\nexit"},
        {"an exit with a number, under set -o functrace",
         "set -o functrace\ntrap 'echo D' DEBUG\ntrap 'echo \"E $?\"' EXIT\nexport V=1\nexit 3"},
    };
    ::Test::TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ShellRun expected = RunApart({"/bin/bash", {"-c", c.text}}, dir);
        const Scripts::ScriptBody body("/bin/bash", c.text, "test script", {"V"});
        const ShellRun run = RunApart(body.Command(), dir);
        EXPECT_EQ(run.output, "D\n" + expected.output);
        EXPECT_EQ(run.errors, expected.errors);
        EXPECT_EQ(run.exitCode, expected.exitCode);
        EXPECT_EQ(body.Values(), (Values{{"V", "1"}}));
    }
}
