// Ad-hoc scripts: what a script leaves behind (output, exit code, output
// variables), the stored executions, stops, and the results as the loopback
// management server receives them.

#include "scripts/AutomationAdHoc.h"

#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "tests/scripts/StopAsItStarts.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/Processes.h"
#include "tests/support/Wait.h"
#include "util/ProcessGroups.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

namespace
{
constexpr const char* Ticks2022 = "638000000000000000"; // 2022-09-28 22:13:20 UTC

AdHocScriptVariable Input(const std::string& name, const std::string& value)
{
    return {1, name, value, 0, false};
}

AdHocScriptVariable Output(const std::string& name, const std::string& value = "in", int dataType = 0)
{
    return {2, name, value, dataType, true};
}

bool ProcessGone(pid_t pid)
{
    return ::Test::OwnProcessGone(pid);
}

class AutomationAdHocTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        runner = Make();
    }

    std::unique_ptr<AutomationAdHoc> Make(std::chrono::milliseconds beforeEachPass = 1ms,
                                          std::chrono::milliseconds afterEachAttempt = 1ms)
    {
        AutomationAdHoc::Options options;
        options.createConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
        options.beforeEachPass = beforeEachPass;
        options.afterEachAttempt = afterEachAttempt;
        options.stopGrace = 2s;
        return std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    }

    // The options of a runner that keeps its outputs and outbox in the
    // folder, within the budget.
    AutomationAdHoc::Options KeptIn(const std::filesystem::path& folder, std::size_t budget,
                                    std::chrono::milliseconds afterEachAttempt = 1ms)
    {
        AutomationAdHoc::Options options;
        options.createConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
        options.beforeEachPass = 1ms;
        options.afterEachAttempt = afterEachAttempt;
        options.outputFolder = folder / "adhoc";
        options.outboxFile = folder / "outbox.db";
        options.maxKeptOutputBytes = budget;
        return options;
    }

    // Keeps outputs in the folder; its sender waits until released, so that
    // every result is queued by then.
    std::unique_ptr<AutomationAdHoc>
    MakeHeldBack(const std::filesystem::path& folder, std::shared_future<void> released,
                 std::size_t diskBudget = Scripts::ScriptOutputs::DefaultDiskBudget)
    {
        AutomationAdHoc::Options options;
        options.createConnection = [this, released]
        {
            released.wait();
            return std::make_unique<Connection>(::Test::LocalSettings(server->Address()));
        };
        options.beforeEachPass = 1ms;
        options.afterEachAttempt = 1ms;
        options.outputFolder = folder;
        options.maxKeptOutputBytes = diskBudget;
        return std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    }

    AutomationAdHoc::AdHocExecution Stored(const std::string& uuid, const std::string& executionId,
                                           bool required = true) const
    {
        const auto executions = runner->Executions();
        const auto records = executions.find(uuid);
        if (records != executions.end())
            for (const auto& record : records->second)
                if (record.executionId == executionId)
                    return record;
        if (required)
            ADD_FAILURE() << "no stored execution " << uuid << " " << executionId;
        return {};
    }

    std::vector<std::string> Bodies(const std::string& operation) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests(operation))
            bodies.push_back(request.body);
        return bodies;
    }

    // The server refuses every result of the execution with this reply
    // while `refused` holds, and takes the others.
    void RefuseResultsOf(const std::string& executionId, ::Test::Reply reply)
    {
        server->SetFallback(
            [this, executionId, reply](const ::Test::RecordedRequest& request)
            {
                if (refused && request.operation == "SetAutomationAdHocExecutionResult" &&
                    request.body.find("<ns1:Id>" + executionId + "</ns1:Id>") != std::string::npos)
                    return reply;
                return ::Test::LoopbackServer::EmptyResponse(request);
            });
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    std::unique_ptr<AutomationAdHoc> runner;
    std::atomic<bool> refused{true};
};
} // namespace

TEST_F(AutomationAdHocTest, OutputExitCodeAndVariables)
{
    ASSERT_EQ(setenv("OVIK_TEST_SHARED", "daemon", 1), 0);
    struct Case
    {
        std::string script;
        std::int64_t limit;
        std::string output;
        bool trimmed;
        int exitCode;
        int state;
        // The value RESULT ends with (its input value is "in"); none when it
        // cannot go as it is: it goes as lost, the result trimmed.
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"echo hello; export RESULT=42", 1000, "hello\n", false, 0, AutomationAdHoc::Successful, "42"},
        {"printf '%s' \"$IN1\"; export RESULT=\"$IN1$IN1\"", 1000, "7", false, 0, AutomationAdHoc::Successful,
         "77"},
        // A value whole, line feeds and equals signs in it.
        {"export RESULT=$'a=b\\nc\\n'", 1000, "", false, 0, AutomationAdHoc::Successful, "a=b\nc\n"},
        // Not exported by the script, but it came in through the environment, so it is exported.
        {"RESULT=5", 1000, "", false, 0, AutomationAdHoc::Successful, "5"},
        // Not exported at all: the variable the environment gave is gone.
        {"unset RESULT; RESULT=5", 1000, "", false, 0, AutomationAdHoc::Successful, "in"},
        {"export -n RESULT; RESULT=5", 1000, "", false, 0, AutomationAdHoc::Successful, "in"},
        {"OTHER=5", 1000, "", false, 0, AutomationAdHoc::Successful, "in"},
        // A NUL of the script's own is a control character of the output, which
        // goes; what follows it stays, and the values are read apart.
        {"printf 'x\\0y'; export RESULT=9", 1000, "xy", false, 0, AutomationAdHoc::Successful, "9"},
        {"echo out; export RESULT=1; exit 3", 1000, "out\n", false, 3, AutomationAdHoc::Failed, "1"},
        {"printf '\\033[31mred\\033[0m'", 1000, "red", false, 0, AutomationAdHoc::Successful, "in"},
        {"echo 123456", 3, "123", true, 0, AutomationAdHoc::Successful, "in"},
        {"echo x", 0, "", true, 0, AutomationAdHoc::Successful, "in"},
        // Negative: marked trimmed, left whole, and its variables read.
        {"echo hello; export RESULT=3", -5, "hello\n", true, 0, AutomationAdHoc::Successful, "3"},
        // Far past what is held: the output is cut, the values are not.
        {"export RESULT=2; yes | head -c 20000000", 4, "y\ny\n", true, 0, AutomationAdHoc::Successful, "2"},
        // Longer than the kernel takes for one environment entry.
        {"export RESULT=$(head -c 140000 /dev/zero | tr '\\0' a)", 1000, "", false, 0,
         AutomationAdHoc::Successful, std::string(140000, 'a')},
        // Bytes XML cannot carry are not sent altered: the value goes as lost.
        {"export RESULT=$'a\\001b'", 1000, "", true, 0, AutomationAdHoc::Successful, std::nullopt},
        {"export RESULT=$'a\\xffb'", 1000, "", true, 0, AutomationAdHoc::Successful, std::nullopt},
        {"export RESULT=$'caf\\xc3\\xa9\\tx'", 1000, "", false, 0, AutomationAdHoc::Successful,
         "caf\xc3\xa9\tx"},
        // The script's own EXIT trap runs after the report; what a background
        // job prints meanwhile is output.
        {"tmp=$(mktemp); trap 'rm -f \"$tmp\"; echo cleaned' EXIT; export RESULT=7", 1000, "cleaned\n", false,
         0, AutomationAdHoc::Successful, "7"},
        {"trap wait EXIT; (sleep 0.1; echo late) & export RESULT=8", 1000, "late\n", false, 0,
         AutomationAdHoc::Successful, "8"},
        {"trap 'echo one' EXIT; trap 'echo two' EXIT; RESULT=6; exit 4", 1000, "two\n", false, 4,
         AutomationAdHoc::Failed, "6"},
        // A trap saved and set again, a trap reset, one set in a subshell.
        {"old=$(trap -p EXIT); trap 'echo inner' EXIT; eval \"$old\"; RESULT=5", 1000, "", false, 0,
         AutomationAdHoc::Successful, "5"},
        {"trap 'echo x' EXIT; trap - EXIT; RESULT=4", 1000, "", false, 0, AutomationAdHoc::Successful, "4"},
        {"trap 'echo t' EXIT NOSUCHSIGNAL 2>/dev/null; echo $?; RESULT=21", 1000, "1\nt\n", false, 0,
         AutomationAdHoc::Successful, "21"},
        {"(trap 'echo sub' EXIT; RESULT=sub; exit 0); RESULT=3", 1000, "sub\n", false, 0,
         AutomationAdHoc::Successful, "3"},
        {"RESULT=2; (RESULT=sub; exit 1); echo $?", 1000, "1\n", false, 0, AutomationAdHoc::Successful, "2"},
        // The shell replaced at the end, or its output sent elsewhere.
        {"RESULT=11; exec echo replaced", 1000, "replaced\n", false, 0, AutomationAdHoc::Successful, "11"},
        {"f() { RESULT=12; exec true; }; f", 1000, "", false, 0, AutomationAdHoc::Successful, "12"},
        {"exec >/dev/null 2>&1; echo gone; RESULT=13", 1000, "", false, 0, AutomationAdHoc::Successful, "13"},
        {"exec 3>&1; echo kept >&3; RESULT=14", 1000, "kept\n", false, 0, AutomationAdHoc::Successful, "14"},
        // The watch for exec skips no command, even where a failing DEBUG trap would.
        {"shopt -s extdebug; echo ran; RESULT=22; exec true", 1000, "ran\n", false, 0,
         AutomationAdHoc::Successful, "22"},
        // The script's own functions and options do not reach the report.
        {"printf() { echo forged; }; printenv() { echo forged; }; RESULT=15", 1000, "", false, 0,
         AutomationAdHoc::Successful, "15"},
        {"unset() { :; }; set() { :; }; trap() { :; }; RESULT=16", 1000, "", false, 0,
         AutomationAdHoc::Successful, "16"},
        // Its trace shows the script alone, one level down: the body is run by eval.
        {"set -eux; RESULT=17", 1000, "++ RESULT=17\n", false, 0, AutomationAdHoc::Successful, "17"},
        {"set -e; RESULT=18; false; RESULT=no", 1000, "", false, 1, AutomationAdHoc::Failed, "18"},
        {"set -o noclobber; RESULT=19", 1000, "", false, 0, AutomationAdHoc::Successful, "19"},
        // A line of the value that looks like another variable sets none.
        {"RESULT=$'x\\nOVIK_TEST_SHARED=forged'", 1000, "", false, 0, AutomationAdHoc::Successful,
         "x\nOVIK_TEST_SHARED=forged"},
        // Outside a function `return` is an error that the body goes on past, as under -c.
        {"RESULT=20; return 2; RESULT=21", 1000,
         "/bin/bash: line 1: return: can only `return' from a function or sourced script\n", false, 0,
         AutomationAdHoc::Successful, "21"},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        const std::string execution = "e" + std::to_string(++n);
        runner->Execute("7", execution, Ticks2022, "name", "u-" + execution, c.script, c.limit,
                        {Input("IN1", "7"), Output("RESULT"), Output("OVIK_TEST_SHARED", "server")});
        const auto record = Stored("u-" + execution, execution);
        EXPECT_EQ(record.outputFile ? record.outputFile->Read() : record.output, c.output);
        EXPECT_EQ(record.outputTrimmed, c.trimmed);
        EXPECT_EQ(record.exitCode, c.exitCode);
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.startTime, 1664403200);
        EXPECT_TRUE(record.endTime);
        const auto& variables = AutomationAdHoc::Variables(record);
        ASSERT_EQ(variables.size(), 3u);
        // The values are kept once, outside the record; the input ones not at all.
        for (const auto& variable : variables)
            EXPECT_EQ(variable.value, "");
        const auto values = AutomationAdHoc::VariableValues(record);
        ASSERT_TRUE(values);
        ASSERT_EQ(values->size(), 2u);
        EXPECT_EQ(variables[1].lost, !c.result);
        if (c.result)
        {
            EXPECT_EQ((*values)[0], *c.result);
        }
        // The server's value wins over the agent's environment of that name,
        // and no line of another value sets it.
        EXPECT_FALSE(variables[2].lost);
        EXPECT_EQ((*values)[1], "server");
        EXPECT_GT(record.pid, 0);
    }
    unsetenv("OVIK_TEST_SHARED");
}

// A shell other than bash (POSIX alone) still gets each value whole and
// apart: after the body, and at an exit.
TEST_F(AutomationAdHocTest, AnotherShellReportsTheValuesWhole)
{
    AutomationAdHoc::Options options;
    options.createConnection = [this]
    { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
    options.beforeEachPass = 1ms;
    options.afterEachAttempt = 1ms;
    options.shell = "/bin/sh";
    runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    struct Case
    {
        std::string script;
        std::string output;
        int exitCode;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"RESULT='a=b\nOTHER=forged\nc'", "", 0, "a=b\nOTHER=forged\nc"},
        {"echo out; RESULT=1; exit 3", "out\n", 3, "1"},
        {"printf() { echo forged; }; RESULT=2", "", 0, "2"},
        {"set -eux; RESULT=3", "+ RESULT=3\n", 0, "3"},
        {"unset RESULT", "", 0, "in"},
        {"RESULT=$(printf 'a\\001b')", "", 0, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        const std::string execution = "s" + std::to_string(++n);
        runner->Execute("7", execution, Ticks2022, "name", "u-" + execution, c.script, 1000,
                        {Output("RESULT"), Output("OTHER", "other")});
        const auto record = Stored("u-" + execution, execution);
        EXPECT_EQ(record.outputFile ? record.outputFile->Read() : record.output, c.output);
        EXPECT_EQ(record.exitCode, c.exitCode);
        EXPECT_EQ(record.outputTrimmed, !c.result);
        const auto& variables = AutomationAdHoc::Variables(record);
        const auto values = AutomationAdHoc::VariableValues(record);
        ASSERT_TRUE(values);
        EXPECT_EQ(variables[0].lost, !c.result);
        if (c.result)
        {
            EXPECT_EQ((*values)[0], *c.result);
        }
        EXPECT_EQ((*values)[1], "other");
    }
}

TEST_F(AutomationAdHocTest, TickConversion)
{
    EXPECT_EQ(AutomationAdHoc::TicksToUnixSeconds(Ticks2022), 1664403200);
    // The difference is unsigned.
    EXPECT_EQ(AutomationAdHoc::TicksToUnixSeconds("0"), 1782538810570);
    EXPECT_EQ(AutomationAdHoc::TicksToUnixSeconds("not a number"), 1782538810570);
}

TEST_F(AutomationAdHocTest, ResultAsTheServerReceivesIt)
{
    ::Test::LogCapture log;
    runner->Execute("42", "exec-1", Ticks2022, "name", "u1", "echo secret-output; export RESULT=42", 1000,
                    {Input("IN1", "secret-input"), Output("RESULT", "in", 7), Output("FLAG", "true", 3)});
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
    const std::string body = Bodies("SetAutomationAdHocExecutionResult").front();
    for (const std::string part :
         {"<ns1:accountId>42</ns1:accountId>", "<ns1:Id>exec-1</ns1:Id>",
          "<ns1:ScriptUUID>u1</ns1:ScriptUUID>", "<ns1:StartTime>2022-09-28T22:13:20Z</ns1:StartTime>",
          "<ns1:EndTime>", "<ns1:State>Successful</ns1:State>",
          "<ns1:ExecutingAsUser>false</ns1:ExecutingAsUser>", "<ns1:Output>secret-output\n</ns1:Output>",
          "<ns1:ExitCode>0</ns1:ExitCode>", "<ns1:OutputTrimmed>false</ns1:OutputTrimmed>",
          // An unknown data type goes as Text.
          "<ns1:Name>RESULT</ns1:Name><ns1:DataType>Text</ns1:DataType><ns1:Value ",
          "<ns1:Name>FLAG</ns1:Name><ns1:DataType>Boolean</ns1:DataType><ns1:Value ",
          "xsi:type=\"xsd:string\"", "\">42</ns1:Value>", "\">true</ns1:Value>"})
        EXPECT_THAT(body, HasSubstr(part));
    // Input variables are not reported.
    EXPECT_THAT(body, Not(HasSubstr("IN1")));
    // The script, its output and the variables' values stay out of the log.
    for (const auto& line : log.Lines())
        for (const char* secret : {"secret-output", "secret-input", "export RESULT", "value: 42"})
            EXPECT_THAT(line.message, Not(HasSubstr(secret)));
    // The sender takes the result off its queue once the server's answer is in.
    EXPECT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0u; }));
}

// The server's identifiers and names reach the log escaped: none starts a
// record of its own.
TEST_F(AutomationAdHocTest, IdentifiersStayInsideTheirRecord)
{
    ::Test::LogCapture log;
    const std::string uuid = "u\xc2\x85" + std::string("1");
    runner->Execute("4\n2", "exec\xe2\x80\xa8", Ticks2022, "name\r", uuid, "export R=1", 1000,
                    {Output("R\nX", "in", 7)});
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
    EXPECT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0u; }));
    runner->StopExecution(uuid, "0");
    bool named = false;
    for (const auto& line : log.Lines())
    {
        named = named || line.message.find("uuid=u\\u00851") != std::string::npos;
        for (const char* lineBreak : {"\n", "\r", "\xc2\x85", "\xe2\x80\xa8"})
            EXPECT_EQ(line.message.find(lineBreak), std::string::npos) << line.message;
    }
    EXPECT_TRUE(named);
}

// The bytes of the files in a folder.
std::uintmax_t FolderBytes(const std::filesystem::path& folder)
{
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        bytes += entry.file_size(error);
    return bytes;
}

// Large outputs are kept in files of mode 0600 and sent whole, then and on
// request. The disk budget counts the queued results too: past it the oldest
// output is dropped from its stored record and its queued result alike, so
// the server never gets the output after an empty answer. What an earlier run
// kept is removed.
TEST_F(AutomationAdHocTest, LargeOutputsAreKeptInFilesWithinABudget)
{
    ::Test::TempDir dir;
    const auto folder = dir / "adhoc";
    std::filesystem::create_directories(folder);
    ::Test::WriteAll(folder / "7.out", "earlier run");
    // The sender waits until every output is kept: all of them are queued then.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::size_t diskBudget = 250 * 1024;
    runner = MakeHeldBack(folder, released, diskBudget);
    EXPECT_FALSE(std::filesystem::exists(folder / "7.out"));

    const std::string output(100000, 'a');
    for (const std::string n : {"1", "2", "3"})
    {
        runner->Execute("7", "e" + n, Ticks2022, "name", "u" + n, "head -c 100000 /dev/zero | tr '\\0' a", -1,
                        {});
        EXPECT_LE(FolderBytes(folder), diskBudget);
    }
    EXPECT_EQ(runner->QueuedResults(), 3u);
    EXPECT_TRUE(Stored("u2", "e2").outputFile);
    EXPECT_TRUE(Stored("u3", "e3").outputFile);
    EXPECT_TRUE(Stored("u3", "e3").output.empty());
    release.set_value();

    ASSERT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0; }));
    std::map<std::string, std::string> results;
    for (const auto& body : Bodies("SetAutomationAdHocExecutionResult"))
        for (const char* id : {"e1", "e2", "e3"})
            if (body.find(std::string("<ns1:Id>") + id + "</ns1:Id>") != std::string::npos)
                results[id] = body;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_THAT(results["e1"], HasSubstr("<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
    EXPECT_THAT(results["e1"], Not(HasSubstr("aaaa")));
    for (const char* id : {"e2", "e3"})
        EXPECT_THAT(results[id], HasSubstr("<ns1:Output>" + output + "</ns1:Output>"));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        ++files;
        EXPECT_EQ(entry.status().permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << entry.path();
    }
    EXPECT_EQ(files, 2u);

    server->ClearRequests();
    runner->SendExecutionResult("7", "e2");
    runner->SendExecutionResult("7", "e1");
    // The sender answers them, in the order asked.
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 2; }));
    const auto again = Bodies("SetAutomationAdHocExecutionResult");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_THAT(again[0], HasSubstr("<ns1:Output>" + output + "</ns1:Output>"));
    EXPECT_THAT(again[1], Not(HasSubstr(output)));
    EXPECT_THAT(again[1], HasSubstr("<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
    runner.reset();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Where no file can be written, a large output is cut to what memory allows,
// reported trimmed, logged, and still answered.
TEST_F(AutomationAdHocTest, AnOutputThatCannotBeWrittenIsCutAndStillAnswered)
{
    ::Test::LogCapture log;
    ::Test::TempDir dir;
    // A file where the folder's parent should be: nothing can be made below it.
    ::Test::WriteAll(dir / "file", "");
    AutomationAdHoc::Options options;
    options.createConnection = [this]
    { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
    options.beforeEachPass = 1ms;
    options.afterEachAttempt = 1ms;
    options.outputFolder = dir / "file" / "adhoc";
    runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);

    runner->Execute("7", "e1", Ticks2022, "name", "u1", "head -c 1000000 /dev/zero | tr '\\0' a", -1, {});
    const auto stored = Stored("u1", "e1");
    ASSERT_TRUE(stored.outputFile);
    EXPECT_TRUE(stored.outputTrimmed);
    EXPECT_GT(stored.outputFile->Size(), 0u);
    EXPECT_LE(stored.outputFile->Size(), 64u * 1024);
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
    EXPECT_THAT(Bodies("SetAutomationAdHocExecutionResult").front(),
                HasSubstr("<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
    bool logged = false;
    for (const auto& line : log.Lines())
        logged = logged || line.message.find("automation ad-hoc script u1 is cut at") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Small outputs of many scripts where no file can be written share one
// memory budget: the oldest is dropped from its stored record and its queued
// result alike (they share one copy), answered empty and trimmed, then and on
// request; the newest is answered whole.
TEST_F(AutomationAdHocTest, SmallOutputsOfManyScriptsShareOneMemoryBudget)
{
    ::Test::TempDir dir;
    ::Test::WriteAll(dir / "file", "");
    // The sender waits until every output is kept: all of them are queued then.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    runner = MakeHeldBack(dir / "file" / "adhoc", released);

    const std::size_t count = Scripts::ScriptOutputs::MemoryBudget / 60000 + 6;
    for (std::size_t n = 1; n <= count; ++n)
        runner->Execute("7", "e" + std::to_string(n), Ticks2022, "name", "u" + std::to_string(n),
                        "head -c 60000 /dev/zero | tr '\\0' a", 100000, {});
    EXPECT_EQ(runner->QueuedResults(), count);
    EXPECT_LE(runner->Outputs()->MemoryBytes(), Scripts::ScriptOutputs::MemoryBudget);
    const std::string oldest = "e1", newest = "e" + std::to_string(count);
    ASSERT_TRUE(Stored("u1", oldest).outputFile);
    EXPECT_TRUE(Stored("u1", oldest).outputFile->Dropped());
    ASSERT_TRUE(Stored("u" + std::to_string(count), newest).outputFile);
    EXPECT_EQ(Stored("u" + std::to_string(count), newest).outputFile->Size(), 60000u);
    release.set_value();

    ASSERT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0; }));
    const std::string output(60000, 'a');
    std::map<std::string, std::string> results;
    for (const auto& body : Bodies("SetAutomationAdHocExecutionResult"))
        for (const std::string& id : {oldest, newest})
            if (body.find("<ns1:Id>" + id + "</ns1:Id>") != std::string::npos)
                results[id] = body;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_THAT(results[oldest], HasSubstr("<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
    EXPECT_THAT(results[oldest], Not(HasSubstr("aaaa")));
    EXPECT_THAT(results[newest], HasSubstr("<ns1:Output>" + output + "</ns1:Output>"));
    EXPECT_THAT(results[newest], HasSubstr("<ns1:OutputTrimmed>false</ns1:OutputTrimmed>"));

    server->ClearRequests();
    runner->SendExecutionResult("7", oldest);
    runner->SendExecutionResult("7", newest);
    // The sender answers them, in the order asked.
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 2; }));
    const auto again = Bodies("SetAutomationAdHocExecutionResult");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_THAT(again[0], HasSubstr("<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
    EXPECT_THAT(again[0], Not(HasSubstr("aaaa")));
    EXPECT_THAT(again[1], HasSubstr("<ns1:Output>" + output + "</ns1:Output>"));
}

// The body of the one result of this execution; empty when there is none.
std::string ResultOf(const std::vector<std::string>& bodies, const std::string& executionId)
{
    std::string found;
    for (const auto& body : bodies)
        if (body.find("<ns1:Id>" + executionId + "</ns1:Id>") != std::string::npos)
        {
            EXPECT_TRUE(found.empty()) << executionId << " twice";
            found = body;
        }
    return found;
}

// Where no file can be written, a value the agent could not keep goes without
// a value element (an empty one would say the script left it empty), the
// result marked trimmed, and a warning names the execution and the variables,
// never the values. The capture is cut at what memory holds of an output, the
// values are not: they arrive whole while the memory budget holds them.
TEST_F(AutomationAdHocTest, ValuesTheAgentCouldNotKeepGoWithoutAValue)
{
    ::Test::LogCapture log;
    ::Test::TempDir dir;
    ::Test::WriteAll(dir / "file", "");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    runner = MakeHeldBack(dir / "file" / "adhoc", released);

    const auto setTo = [](const std::string& name, std::size_t size, char fill) {
        return "export " + name + "=$(head -c " + std::to_string(size) + " /dev/zero | tr '\\0' " + fill +
               ")";
    };
    // Values that the memory budget no longer holds: the oldest of many.
    const std::size_t count = Scripts::ScriptOutputs::MemoryBudget / 100000 + 3;
    for (std::size_t n = 1; n <= count; ++n)
        runner->Execute("7", "b" + std::to_string(n), Ticks2022, "n", "u-b" + std::to_string(n),
                        setTo("R", 100000, 'b'), 1000, {Output("R")});
    // A value of 100,000 bytes after 100,000 bytes of output.
    runner->Execute("7", "whole", Ticks2022, "n", "u-whole",
                    setTo("R", 100000, 'w') + "; " + setTo("O", 100000, 'o') + "; echo \"$O\"", -1,
                    {Output("R")});
    // A shell killed by a signal reports nothing: none of the script's
    // values can be read.
    runner->Execute("7", "long", Ticks2022, "n", "u-long", setTo("LONG", 140000, 'l') + "; kill -KILL $$",
                    1000, {Output("LONG"), Output("OTHER")});
    release.set_value();
    ASSERT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0; }));
    const auto bodies = Bodies("SetAutomationAdHocExecutionResult");

    const std::string whole = ResultOf(bodies, "whole");
    EXPECT_THAT(whole, HasSubstr("\">" + std::string(100000, 'w') + "</ns1:Value>"));
    EXPECT_THAT(whole, HasSubstr("<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
    const std::string newest = ResultOf(bodies, "b" + std::to_string(count));
    EXPECT_THAT(newest, HasSubstr("\">" + std::string(100000, 'b') + "</ns1:Value>"));
    EXPECT_THAT(newest, HasSubstr("<ns1:OutputTrimmed>false</ns1:OutputTrimmed>"));
    for (const std::string id : {"long", "b1"})
    {
        SCOPED_TRACE(id);
        const std::string lost = ResultOf(bodies, id);
        EXPECT_THAT(lost, HasSubstr("<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
        EXPECT_THAT(lost, HasSubstr("</ns1:DataType></ns1:AutomationScriptVariableOutput>"));
        EXPECT_THAT(lost, Not(HasSubstr("<ns1:Value")));
    }
    const auto warnings = log.Messages(boost::log::trivial::warning);
    EXPECT_THAT(warnings, testing::Contains(HasSubstr(
                              "The values of the output variables LONG, OTHER of automation ad-hoc execution "
                              "(uuid=u-long, executionId=long) are lost")));
    EXPECT_THAT(warnings,
                testing::Contains(HasSubstr("The output variables R of automation ad-hoc execution "
                                            "(uuid=u-b1, executionId=b1) are sent without their values")));
    for (const auto& line : log.Lines())
        for (const char* value : {"wwww", "llll", "bbbb"})
            EXPECT_THAT(line.message, Not(HasSubstr(value)));
}

// Results the server has not taken are kept in the outbox before they are
// listed ended, so a stop loses none: the next start stores them again and
// sends them whole, outputs and values, and each row goes once its result is
// in. What the disk budget cannot hold goes oldest first, logged.
TEST_F(AutomationAdHocTest, ResultsNotYetSentOutliveAStop)
{
    ::Test::LogCapture log;
    ::Test::TempDir dir;
    const auto outbox = dir / "outbox.db";
    const auto make = [&](std::size_t budget, std::chrono::milliseconds afterEachAttempt)
    {
        AutomationAdHoc::Options options;
        options.createConnection = [this]
        { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
        options.beforeEachPass = 1ms;
        options.afterEachAttempt = afterEachAttempt;
        options.outputFolder = dir / "adhoc";
        options.maxKeptOutputBytes = budget;
        options.outboxFile = outbox;
        return std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    };
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    // One attempt, then the stop: none is dropped for its attempts.
    runner = make(300 * 1024, 1h);
    const std::string print = "head -c 60000 /dev/zero | tr '\\0' ";
    for (const std::string n : {"1", "2", "3"})
        runner->Execute("7", "e" + n, Ticks2022, "n", "u" + n,
                        print + "o; export R=" + n + "$(" + print + "v)", 100000,
                        {Output("R"), Output("EMPTY", "")});
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
    runner->Stop();
    // Ended while the agent stops: kept, not sent.
    runner->Execute("7", "e4", Ticks2022, "n", "u4", "export R=4", 1000, {Output("R")});
    // Three of 120 KB do not fit in 300 KiB: the oldest went.
    EXPECT_EQ(runner->Outbox()->Rows(), 3u);
    runner.reset();
    EXPECT_EQ(std::filesystem::status(outbox).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Contains(HasSubstr("The kept result of automation ad-hoc execution (uuid=u1, "
                                            "executionId=e1) (")));

    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult",
                   ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult")));
    runner = make(Scripts::ScriptOutputs::DefaultDiskBudget, 1ms);
    // Offered by the sender, not read at the start.
    ASSERT_TRUE(::Test::WaitUntil([&] { return runner->Outbox()->Rows() == 0; }));
    const auto bodies = Bodies("SetAutomationAdHocExecutionResult");
    EXPECT_EQ(bodies.size(), 3u);
    for (const std::string n : {"2", "3"})
    {
        SCOPED_TRACE(n);
        const std::string body = ResultOf(bodies, "e" + n);
        EXPECT_THAT(body, HasSubstr("<ns1:Output>" + std::string(60000, 'o') + "</ns1:Output>"));
        EXPECT_THAT(body, HasSubstr("\">" + n + std::string(60000, 'v') + "</ns1:Value>"));
        EXPECT_THAT(body, HasSubstr("<ns1:Name>EMPTY</ns1:Name><ns1:DataType>Text</ns1:DataType><ns1:Value"));
        EXPECT_THAT(body, HasSubstr("<ns1:OutputTrimmed>false</ns1:OutputTrimmed>"));
        EXPECT_THAT(body, HasSubstr("<ns1:State>Successful</ns1:State>"));
        EXPECT_EQ(Stored("u" + n, "e" + n).state, AutomationAdHoc::Successful);
    }
    EXPECT_THAT(ResultOf(bodies, "e4"), HasSubstr("\">4</ns1:Value>"));
    EXPECT_TRUE(ResultOf(bodies, "e1").empty());
}

// The results an earlier version kept in files of their own are taken into
// the outbox once and sent whole; what is not one of them (garbage, a
// truncated file, a link to a file outside, a folder) is removed, logged,
// without reading or touching what a link points to; the folder goes.
TEST_F(AutomationAdHocTest, ResultsAnEarlierVersionKeptInFilesAreTakenOverOnce)
{
    ::Test::LogCapture log;
    ::Test::TempDir dir;
    const auto results = dir / "adhoc-results";
    std::filesystem::create_directories(results / "7.result");
    const auto field = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
    std::string kept = "ovik ad-hoc result 1\n";
    for (const char* text :
         {"u1", "e1", "7", "1664403200", "1664403201", "2", "0", "0", "old output",    "2", "1", "IN",
          "0",  "0",  "0", "2",          "R",          "0", "1", "0", "line 1\nline 2"})
        kept += field(text);
    ::Test::WriteAll(results / "1.result", kept);
    ::Test::WriteAll(results / "2.result", kept.substr(0, kept.size() - 3));
    ::Test::WriteAll(results / "3.result", "not a result");
    ::Test::WriteAll(dir / "outside", kept);
    std::filesystem::create_symlink(dir / "outside", results / "4.result");
    ::Test::WriteAll(results / ".5.result.new-abcdef", "half");

    server->Answer("SetAutomationAdHocExecutionResult",
                   ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult")));
    AutomationAdHoc::Options options;
    options.createConnection = [this]
    { return std::make_unique<Connection>(::Test::LocalSettings(server->Address())); };
    options.beforeEachPass = 1ms;
    options.afterEachAttempt = 1ms;
    options.outputFolder = dir / "adhoc";
    options.outboxFile = dir / "outbox.db";
    options.resultFolder = results;
    runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") == 1; }));
    ASSERT_TRUE(::Test::WaitUntil([&] { return runner->Outbox()->Rows() == 0; }));
    const std::string body = Bodies("SetAutomationAdHocExecutionResult").front();
    EXPECT_THAT(body, HasSubstr("<ns1:Id>e1</ns1:Id>"));
    EXPECT_THAT(body, HasSubstr("<ns1:Output>old output</ns1:Output>"));
    EXPECT_THAT(body, HasSubstr("line 1\nline 2</ns1:Value>"));
    EXPECT_THAT(body, HasSubstr("<ns1:OutputTrimmed>false</ns1:OutputTrimmed>"));
    EXPECT_FALSE(std::filesystem::exists(results));
    EXPECT_EQ(::Test::ReadAll(dir / "outside"), kept);
    EXPECT_THAT(log.Messages(boost::log::trivial::warning),
                testing::Contains(HasSubstr("The kept ad-hoc result 3.result of an earlier version is not a "
                                            "result this agent wrote; it is removed")));
    EXPECT_THAT(log.Messages(boost::log::trivial::info),
                testing::Contains(HasSubstr("1 ad-hoc result(s) an earlier version kept are taken into the "
                                            "script outbox, 5 removed")));
    // Once: a second start finds nothing to take over and nothing to send.
    runner.reset();
    runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server->Count("SetAutomationAdHocExecutionResult"), 1u);
}

// A queued result's output is on disk in the outputs' folder and in its kept
// result: the two count within one disk budget, measured on disk.
TEST_F(AutomationAdHocTest, OutputsAndKeptResultsStayWithinOneDiskBudget)
{
    ::Test::TempDir dir;
    constexpr std::size_t budget = 1024 * 1024;
    // One attempt each, refused: every result stays queued and kept.
    const AutomationAdHoc::Options options = KeptIn(dir.Path(), budget, 1h);
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    // The outbox's rows as SQLite holds them (a database file reuses its
    // free pages, so its size is not their size).
    const auto onDisk = [&]
    {
        std::size_t bytes = runner->Outbox()->Bytes();
        for (const auto& entry : std::filesystem::directory_iterator(options.outputFolder))
            bytes += entry.is_regular_file() ? entry.file_size() : 0;
        return bytes;
    };
    std::size_t most = 0;
    for (const std::string n : {"1", "2", "3", "4"})
    {
        runner->Execute("7", "e" + n, Ticks2022, "n", "u" + n, "head -c 300000 /dev/zero | tr '\\0' " + n,
                        300000, {});
        most = std::max(most, onDisk());
    }
    EXPECT_LE(most, budget);
    // The newest is kept whole, once: the oldest kept results made room for
    // it while it ran, and its row took the room of its own file.
    const auto kept = runner->Outbox()->Read(runner->Outbox()->FindAdHoc("7", "e4"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->output == std::string(300000, '4'));
    EXPECT_FALSE(kept->trimmed);
    EXPECT_TRUE(Stored("u4", "e4").outputFile->Dropped());
}

// A result whose row took the room of its files is still whole when the
// server asks for it again after it took it, and a restart does not offer
// it again.
TEST_F(AutomationAdHocTest, ATakenResultWhoseFilesWentIsWholeWhenAskedAgain)
{
    ::Test::TempDir dir;
    // The output and its row do not fit side by side.
    const AutomationAdHoc::Options options = KeptIn(dir.Path(), 250000);
    server->Answer("SetAutomationAdHocExecutionResult",
                   ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult")));
    runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    runner->Execute("7", "e1", Ticks2022, "n", "u1", "head -c 200000 /dev/zero | tr '\\0' 1", 200000, {});
    ASSERT_TRUE(::Test::WaitUntil([&] { return Stored("u1", "e1").resultDelivered; }));
    EXPECT_TRUE(Stored("u1", "e1").outputFile->Dropped());
    server->ClearRequests();
    refused = false;
    runner->SendExecutionResult("7", "e1");
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
    const std::string body = Bodies("SetAutomationAdHocExecutionResult").front();
    EXPECT_TRUE(body.find("<ns1:Output>" + std::string(200000, '1') + "</ns1:Output>") != std::string::npos);
    EXPECT_THAT(body, HasSubstr("<ns1:OutputTrimmed>false</ns1:OutputTrimmed>"));

    runner.reset();
    server->ClearRequests();
    runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    runner->Execute("7", "e2", Ticks2022, "n", "u2", "echo two", 100, {});
    ASSERT_TRUE(::Test::WaitUntil([&] { return Stored("u2", "e2").resultDelivered; }));
    for (const auto& sent : Bodies("SetAutomationAdHocExecutionResult"))
        EXPECT_THAT(sent, testing::Not(HasSubstr("<ns1:Id>e1</ns1:Id>")));
}

// What the disk budget drops, it drops from executions whose result reached
// the server first: the newer two, whose results the server took, make room
// for the newest output; then the copy of the oldest, whose result ran out of
// attempts, makes room for the newest's kept result: the outbox still holds
// the oldest whole, and when the server asks for it, it arrives whole.
TEST_F(AutomationAdHocTest, OutputsOfDeliveredResultsMakeRoomFirst)
{
    ::Test::TempDir dir;
    // Three outputs of 100,000 bytes and the kept result the server never
    // took hold 400,000; the fourth output of 150,000 and its kept result
    // need 300,000 more: the delivered outputs go first, then the copy of
    // the result the outbox keeps whole.
    const AutomationAdHoc::Options options = KeptIn(dir.Path(), 420000);
    runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
    // Offered again once the next result is taken, it is refused again.
    RefuseResultsOf("e1", ::Test::Reply::HttpError(500, "Refused"));
    const auto run = [&](const std::string& n, int size)
    {
        runner->Execute("7", "e" + n, Ticks2022, "n", "u" + n,
                        "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' " + n, size, {});
        ASSERT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0; }));
    };
    run("1", 100000);
    EXPECT_FALSE(Stored("u1", "e1").resultDelivered);
    run("2", 100000);
    run("3", 100000);
    EXPECT_TRUE(Stored("u3", "e3").resultDelivered);
    run("4", 150000);
    EXPECT_TRUE(Stored("u1", "e1").outputFile->Dropped());
    const auto kept = runner->Outbox()->Read(runner->Outbox()->FindAdHoc("7", "e1"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->output, std::string(100000, '1'));
    EXPECT_TRUE(Stored("u2", "e2").outputFile->Dropped());
    EXPECT_TRUE(Stored("u3", "e3").outputFile->Dropped());
    EXPECT_EQ(Stored("u4", "e4").outputFile->Read(), std::string(150000, '4'));
    server->ClearRequests();
    refused = false;
    runner->SendExecutionResult("7", "e1");
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
    const std::string body = Bodies("SetAutomationAdHocExecutionResult").front();
    EXPECT_THAT(body, HasSubstr("<ns1:Output>" + std::string(100000, '1') + "</ns1:Output>"));
    EXPECT_THAT(body, HasSubstr("<ns1:OutputTrimmed>false</ns1:OutputTrimmed>"));
}

// A kept result the disk budget removes while its delivery is in flight: the
// delivery read it whole before, so the server takes it whole, and the log
// says that, not that it went before the server took it. A delivery that
// fails then leaves it removed: that is said, once, when it fails.
TEST_F(AutomationAdHocTest, AResultTheBudgetRemovesDuringItsDeliveryIsSaidLostOnlyIfNotTaken)
{
    const std::string removed =
        "The kept result of automation ad-hoc execution (uuid=u1, executionId=e1) "
        "(200000 bytes of output) is removed from the outbox before the server took it";
    const std::string took =
        "The server took the result of automation ad-hoc execution (uuid=u1, "
        "executionId=e1), which the disk budget removed from the outbox during its delivery";
    for (const bool taken : {true, false})
    {
        SCOPED_TRACE(taken ? "the server takes it" : "the server refuses it");
        ::Test::TempDir dir;
        ::Test::LogCapture log;
        server->ClearRequests();
        // The output and its row do not fit side by side: the row holds it
        // alone, and the next output needs that row's room.
        const AutomationAdHoc::Options options = KeptIn(dir.Path(), 250000, 1h);
        // The first result's answer comes late: the next output runs meanwhile.
        RefuseResultsOf(
            "e1", taken ? ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult"))
                              .After(1500ms)
                        : ::Test::Reply::HttpError(500, "Refused").After(1500ms));
        runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
        runner->Execute("7", "e1", Ticks2022, "n", "u1", "head -c 200000 /dev/zero | tr '\\0' 1", 200000, {});
        ASSERT_TRUE(
            ::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
        runner->Execute("7", "e2", Ticks2022, "n", "u2", "head -c 200000 /dev/zero | tr '\\0' 2", 200000, {});
        EXPECT_FALSE(runner->Outbox()->Contains(runner->Outbox()->FindAdHoc("7", "e1")));
        // The delivery ended: taken, e1 left the queue; refused, its attempt failed.
        const std::string failed = "Failed to send automation ad-hoc execution (uuid=u1";
        ASSERT_TRUE(::Test::WaitUntil(
            [&]
            {
                return taken ? runner->QueuedResults() == 1
                             : testing::Value(log.Messages(boost::log::trivial::warning),
                                              testing::Contains(HasSubstr(failed)));
            },
            10s));
        const std::string body = Bodies("SetAutomationAdHocExecutionResult").front();
        EXPECT_THAT(body, HasSubstr("<ns1:Output>" + std::string(200000, '1') + "</ns1:Output>"));
        const auto warnings = log.Messages(boost::log::trivial::warning);
        const auto infos = log.Messages(boost::log::trivial::info);
        if (taken)
        {
            EXPECT_TRUE(Stored("u1", "e1").resultDelivered);
            EXPECT_THAT(warnings, testing::Not(testing::Contains(HasSubstr(removed))));
            EXPECT_THAT(infos, testing::Contains(HasSubstr(took)));
        }
        else
        {
            EXPECT_THAT(warnings, testing::Contains(HasSubstr(removed)));
            EXPECT_THAT(infos, testing::Not(testing::Contains(HasSubstr(took))));
        }
        runner.reset();
    }
}

// Whatever ends an execution (its script ran, was stopped while it ran or
// before it started, could not run, was refused), its result is on disk
// before the store lists it as ended, as the server sees it: a stop of the
// agent from then on loses nothing, and the next start knows the execution.
// The keeping is held up (an output of megabytes to write, or the outputs'
// finishing turn held) so that any moment between the two is wide.
TEST_F(AutomationAdHocTest, AnExecutionIsListedEndedOnlyOnceItsResultIsOnDisk)
{
    struct Case
    {
        const char* name;
        std::string shell;
        bool expected;
        std::function<void(AutomationAdHoc&)> end;
        // Keeping waits for the finishing turn this long: the store must not
        // list the execution ended meanwhile.
        std::chrono::milliseconds held;
        int state;
    };
    const std::string large = "head -c 8000000 /dev/zero | tr '\\0' o";
    const std::vector<Case> cases = {
        {"ran", "", false,
         [&](AutomationAdHoc& runner)
         { runner.Execute("7", "e1", Ticks2022, "n", "u1", large, 8000000, {}); },
         0ms, AutomationAdHoc::Successful},
        {"stopped while it ran", "", false,
         [&](AutomationAdHoc& runner)
         {
             auto run = std::async(std::launch::async, [&]
                                   { runner.Execute("7", "e1", Ticks2022, "n", "u1", "sleep 30", 10, {}); });
             ASSERT_TRUE(::Test::WaitUntil([&] { return Stored("u1", "e1", false).pid > 0; }));
             runner.StopExecution("u1", Ticks2022);
             ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
         },
         0ms, AutomationAdHoc::Stopped},
        {"stopped before it started", "", true,
         [](AutomationAdHoc& runner) { runner.StopExecution("u1", Ticks2022); }, 500ms,
         AutomationAdHoc::Stopped},
        {"refused", "", true,
         [](AutomationAdHoc& runner) { runner.ReportRefused("7", "e1", Ticks2022, "u1"); }, 500ms,
         AutomationAdHoc::Failed},
        {"could not run", "/nonexistent/shell", false,
         [](AutomationAdHoc& runner) { runner.Execute("7", "e1", Ticks2022, "n", "u1", "true", 10, {}); },
         500ms, AutomationAdHoc::Failed},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        ::Test::TempDir dir;
        AutomationAdHoc::Options options;
        options.shell = test.shell;
        // The sender waits: every kept row stays until the end.
        options.beforeEachPass = 1h;
        options.outputFolder = dir / "adhoc";
        options.outboxFile = dir / "outbox.db";
        runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
        if (test.expected)
            runner->Expect("7", "e1", Ticks2022, "u1");
        const auto outbox = runner->Outbox();
        const auto onDisk = [&] { return outbox->FindAdHoc("7", "e1") != 0; };
        bool early = false;
        const auto listedEnded = [&]
        {
            const bool ended = Stored("u1", "e1", false).state != AutomationAdHoc::Running;
            // Read after the store: a file that is there now was there when the store was read.
            early = early || (ended && !onDisk());
            return ended;
        };
        auto turn = std::make_optional(runner->Outputs()->FinishingTurn());
        if (test.held == 0ms)
            turn.reset();
        auto ending = std::async(std::launch::async, [&] { test.end(*runner); });
        const auto release = std::chrono::steady_clock::now() + test.held;
        bool ended = false;
        for (const auto end = std::chrono::steady_clock::now() + 60s;
             !ended && std::chrono::steady_clock::now() < end;)
        {
            ended = listedEnded();
            if (turn && std::chrono::steady_clock::now() >= release)
                turn.reset();
        }
        turn.reset();
        ASSERT_EQ(ending.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(early) << "listed ended before its result was on disk";
        EXPECT_EQ(Stored("u1", "e1").state, test.state);
        EXPECT_TRUE(onDisk());
        runner.reset();
    }
}

// A link where the output folder should be is replaced by a folder: what it
// points to is neither emptied nor written to nor made private.
TEST_F(AutomationAdHocTest, ALinkInPlaceOfTheOutputFolderIsNotFollowed)
{
    ::Test::TempDir dir;
    const auto target = dir / "target";
    std::filesystem::create_directories(target);
    std::filesystem::permissions(target, std::filesystem::perms::all);
    ::Test::WriteAll(target / "precious", "keep me");
    for (const bool dangling : {false, true})
    {
        const auto link = dir / (dangling ? "dangling" : "adhoc");
        std::filesystem::create_directory_symlink(dangling ? dir / "nowhere" : target, link);
        AutomationAdHoc::Options options;
        options.outputFolder = link;
        options.createConnection = [] { return std::unique_ptr<Connection>(); };
        runner = std::make_unique<AutomationAdHoc>([] { return std::string("comp-1"); }, options);
        runner->Execute("7", "e1", Ticks2022, "name", "u1", "yes | head -c 200000", -1, {});
        EXPECT_FALSE(std::filesystem::is_symlink(link));
        EXPECT_TRUE(std::filesystem::is_directory(link));
        EXPECT_TRUE(Stored("u1", "e1").outputFile);
        EXPECT_FALSE(std::filesystem::is_empty(link));
        runner.reset();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms::all);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(target))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"precious"});
}

TEST_F(AutomationAdHocTest, AtMostFiveExecutionsPerScriptAndTheReportOrder)
{
    ::Test::LogCapture log;
    for (int i = 1; i <= 7; ++i)
        runner->Execute("7", "e" + std::to_string(i), Ticks2022, "name", "u-b",
                        "printf 'e%s' " + std::to_string(i), 10, {});
    runner->Execute("7", "a1", Ticks2022, "name", "u-a", "exit 1", 10, {});
    const auto stored = runner->Executions()["u-b"];
    std::vector<std::string> ids;
    for (const auto& record : stored)
        ids.push_back(record.executionId);
    EXPECT_EQ(ids, (std::vector<std::string>{"e3", "e4", "e5", "e6", "e7"}));
    // The ones dropped are logged by their ids and sizes.
    std::vector<std::string> dropped;
    for (const auto& line : log.Lines())
        if (line.message.find("The stored automation ad-hoc execution") != std::string::npos)
            dropped.push_back(line.message);
    EXPECT_EQ(dropped,
              (std::vector<std::string>{
                  "The stored automation ad-hoc execution (uuid=u-b, executionId=e1) is dropped with "
                  "its 2 bytes of output: 5 are kept per script",
                  "The stored automation ad-hoc execution (uuid=u-b, executionId=e2) is dropped with "
                  "its 2 bytes of output: 5 are kept per script"}));

    // Not a number: account 0. UUIDs ascending, oldest first within one.
    runner->SendExecutions("x");
    const auto reports = Bodies("SetAutomationAdHocExecutions");
    ASSERT_EQ(reports.size(), 1u);
    const std::string& report = reports[0];
    EXPECT_THAT(report, HasSubstr("<ns1:AccountId>0</ns1:AccountId>"));
    std::size_t at = 0;
    for (const std::string id : {"a1", "e3", "e4", "e5", "e6", "e7"})
    {
        const auto found = report.find("<ns1:Id>" + id + "</ns1:Id>", at);
        ASSERT_NE(found, std::string::npos) << id << "\n" << report;
        at = found;
    }
    EXPECT_THAT(report, Not(HasSubstr("<ns1:Id>e2</ns1:Id>")));
    EXPECT_THAT(report, HasSubstr("<ns1:State>Failed</ns1:State>"));
    EXPECT_THAT(report, Not(HasSubstr("<ns1:Output>")));

    // Nothing stored yet: the report goes anyway, with nothing in it.
    server->ClearRequests();
    Make()->SendExecutions("12");
    ASSERT_EQ(server->Count("SetAutomationAdHocExecutions"), 1u);
    EXPECT_THAT(Bodies("SetAutomationAdHocExecutions")[0], HasSubstr("<ns1:AccountId>12</ns1:AccountId>"));
    EXPECT_THAT(Bodies("SetAutomationAdHocExecutions")[0], Not(HasSubstr("<ns1:Id>")));
}

// The server chooses how many variables a script has and how long their names
// are: the stored executions are bounded by what they hold, not only by their
// number, and the newest stay.
TEST_F(AutomationAdHocTest, StoredExecutionsAreBoundedByTheMemoryTheyHold)
{
    std::vector<AdHocScriptVariable> variables;
    for (int i = 0; i < 1000; ++i)
        variables.push_back(Output("V" + std::string(300, 'n') + std::to_string(i)));
    const int count = 16;
    for (int i = 1; i <= count; ++i)
        runner->Execute("7", "e" + std::to_string(i), Ticks2022, "n", "u" + std::to_string(i), "true", 10,
                        variables);
    ASSERT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0; }));
    const auto executions = runner->Executions();
    std::size_t held = 0;
    for (const auto& [uuid, records] : executions)
        for (const auto& record : records)
            held += record.heldBytes;
    EXPECT_LE(held, AutomationAdHoc::MaxStoredBytes);
    EXPECT_LT(executions.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(executions.count("u" + std::to_string(count)), 1u);
    EXPECT_EQ(executions.count("u1"), 0u);
}

// Seven executions of one script queued, more than are kept of it: room is
// made from ended ones alone, so the stop lands on the oldest that has not
// run, and that one is still found when its turn comes. It never runs and
// is reported once, stopped; the others run.
TEST_F(AutomationAdHocTest, AStoppedOneOfSevenQueuedExecutionsNeverRunsAndTheOthersDo)
{
    ::Test::TempDir dir;
    for (int i = 1; i <= 7; ++i)
        runner->Expect("7", "e" + std::to_string(i), Ticks2022, "u1");
    const auto run = [&](int i)
    {
        const std::string id = "e" + std::to_string(i);
        runner->Execute("7", id, Ticks2022, "n", "u1", "touch " + (dir / id).string(), 1000, {});
    };
    run(1);
    run(2);
    runner->StopExecution("u1", Ticks2022);
    for (int i = 3; i <= 7; ++i)
        run(i);

    for (int i = 1; i <= 7; ++i)
        EXPECT_EQ(std::filesystem::exists(dir / ("e" + std::to_string(i))), i != 3) << "e" << i;
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 7; }));
    std::this_thread::sleep_for(100ms);
    const auto results = Bodies("SetAutomationAdHocExecutionResult");
    EXPECT_EQ(results.size(), 7u);
    std::size_t third = 0;
    for (const auto& result : results)
        if (result.find("<ns1:Id>e3</ns1:Id>") != std::string::npos)
        {
            ++third;
            EXPECT_THAT(result, HasSubstr("<ns1:State>Stopped</ns1:State>"));
        }
    EXPECT_EQ(third, 1u);
    // Ended ones make room again.
    EXPECT_EQ(runner->Executions()["u1"].size(), AutomationAdHoc::MaxExecutionsPerScript);
}

TEST_F(AutomationAdHocTest, StopEndsTheOldestRunningExecutionWithItsGroup)
{
    ::Test::TempDir dir;
    const std::string pidFile = (dir / "background").string();
    const std::string script = "sleep 30 & echo $! > " + pidFile + "; echo started; sleep 30";
    auto first = std::async(std::launch::async,
                            [&] { runner->Execute("7", "e1", Ticks2022, "n", "u1", script, 1000, {}); });
    ASSERT_TRUE(::Test::WaitUntil([&] { return Stored("u1", "e1", false).pid > 0; }));
    auto second = std::async(std::launch::async,
                             [&] { runner->Execute("7", "e2", Ticks2022, "n", "u1", "sleep 30", 1000, {}); });
    ASSERT_TRUE(::Test::WaitUntil([&] { return Stored("u1", "e2", false).pid > 0; }));
    pid_t background = 0;
    ASSERT_TRUE(::Test::WaitUntil(
        [&]
        {
            std::ifstream(pidFile) >> background;
            return background > 0;
        }));
    // The stop must not come while the shell starts its sleeps: a stop that
    // came before both children ran sleep has left the shell to the grace's
    // SIGKILL under load (exit 137).
    const std::string shell = std::to_string(Stored("u1", "e1").pid);
    ASSERT_TRUE(::Test::WaitUntil(
        [&]
        {
            std::istringstream children(
                ::Test::ReadProcFile("/proc/" + shell + "/task/" + shell + "/children"));
            int sleeping = 0;
            for (std::string child; children >> child;)
                sleeping += ::Test::ReadProcFile("/proc/" + child + "/comm") == "sleep\n";
            return sleeping == 2;
        }));

    // A running execution's result: Running, no end, exit code -1.
    runner->SendExecutionResult("7", "e1");
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 1; }));
    const std::string running = Bodies("SetAutomationAdHocExecutionResult")[0];
    EXPECT_THAT(running, HasSubstr("<ns1:State>Running</ns1:State>"));
    EXPECT_THAT(running, HasSubstr("<ns1:ExitCode>-1</ns1:ExitCode>"));
    EXPECT_THAT(running, HasSubstr("<ns1:EndTime xsi:nil=\"true\"/>"));
    // Unknown executions send nothing.
    runner->SendExecutionResult("8", "e1");
    runner->SendExecutionResult("7", "e9");
    EXPECT_EQ(server->Count("SetAutomationAdHocExecutionResult"), 1u);
    runner->StopExecution("u-unknown", "0");

    runner->StopExecution("u1", Ticks2022);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    const auto stopped = Stored("u1", "e1");
    EXPECT_EQ(stopped.state, AutomationAdHoc::Stopped);
    EXPECT_EQ(stopped.exitCode, 143);
    EXPECT_EQ(stopped.outputFile ? stopped.outputFile->Read() : stopped.output, "started\n");
    // The script's own child went with it.
    EXPECT_TRUE(::Test::WaitUntil([&] { return ProcessGone(background); }));
    EXPECT_EQ(Stored("u1", "e2").state, AutomationAdHoc::Running);

    runner->StopExecution("u1", Ticks2022);
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(Stored("u1", "e2").state, AutomationAdHoc::Stopped);

    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") == 3; }));
    const auto results = Bodies("SetAutomationAdHocExecutionResult");
    EXPECT_THAT(results[1], HasSubstr("<ns1:Id>e1</ns1:Id>"));
    EXPECT_THAT(results[1], HasSubstr("<ns1:State>Stopped</ns1:State>"));
    EXPECT_THAT(results[1], HasSubstr("<ns1:ExitCode>143</ns1:ExitCode>"));
    EXPECT_THAT(results[2], HasSubstr("<ns1:Id>e2</ns1:Id>"));
}

TEST_F(AutomationAdHocTest, RefusedResultLeavesTheQueueAfterTwelveAttemptsAndTheNextStartsAtOne)
{
    runner = Make(100ms, 1ms);
    RefuseResultsOf("e1", ::Test::Reply::Fault("soap:Server", "busy"));
    ::Test::LogCapture log;
    runner->Execute("7", "e1", Ticks2022, "n", "u1", "true", 10, {});
    runner->Execute("7", "e2", Ticks2022, "n", "u1", "true", 10, {});
    // The server took e2: e1 is offered again, once.
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") == 25; }));
    ASSERT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0; }));
    const auto results = Bodies("SetAutomationAdHocExecutionResult");
    for (int i = 0; i < 25; ++i)
        EXPECT_THAT(results[i], HasSubstr(i == 12 ? "<ns1:Id>e2</ns1:Id>" : "<ns1:Id>e1</ns1:Id>")) << i;
    const auto debug = log.Messages(boost::log::trivial::debug);
    EXPECT_THAT(debug, testing::Contains(HasSubstr("1 attempt to send automation ad-hoc execution (uuid=u1, "
                                                   "executionId=e2")));
    EXPECT_THAT(debug, testing::Contains(HasSubstr("MaxSetProgressAttempts reached (12 attempts)")));
    EXPECT_THAT(
        log.Messages(boost::log::trivial::warning),
        testing::Contains(HasSubstr("The result of automation ad-hoc execution (uuid=u1, executionId=e1) "
                                    "is not sent after 12 attempts")));
    // The stored records are not touched by sending.
    EXPECT_EQ(runner->Executions()["u1"].size(), 2u);
    // Past the executions kept of the script, the one whose result the server
    // never got stays for it to ask for again; the oldest delivered goes.
    for (int i = 3; i <= 6; ++i)
    {
        runner->Execute("7", "e" + std::to_string(i), Ticks2022, "n", "u1", "true", 10, {});
        ASSERT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0; }));
    }
    std::vector<std::string> ids;
    const auto executions = runner->Executions();
    for (const auto& record : executions.at("u1"))
        ids.push_back(record.executionId);
    EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e3", "e4", "e5", "e6"}));
    // Out of attempts a second time, it waits for the server to ask for it.
    std::size_t offers = 0;
    for (const auto& body : Bodies("SetAutomationAdHocExecutionResult"))
        offers += body.find("<ns1:Id>e1</ns1:Id>") != std::string::npos ? 1 : 0;
    EXPECT_EQ(offers, 24u);
}

TEST_F(AutomationAdHocTest, StopEndsTheSenderAndDropsWhatIsQueued)
{
    runner = Make(1ms, 1h);
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::Fault("soap:Server", "busy"));
    runner->Execute("7", "e1", Ticks2022, "n", "u1", "true", 10, {});
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }));
    // Within one pause, not after the hour.
    runner->Stop();
    EXPECT_EQ(runner->QueuedResults(), 1u);
    // Nothing starts a sender again.
    runner->Execute("7", "e2", Ticks2022, "n", "u1", "true", 10, {});
    EXPECT_EQ(runner->QueuedResults(), 1u);
    EXPECT_EQ(server->Count("SetAutomationAdHocExecutionResult"), 1u);
}

// Once the agent's stop began no script starts: the one whose shell was to
// start is reported stopped and not run, as one that waited at the stop is,
// never as a shell that could not be executed.
TEST_F(AutomationAdHocTest, AStartTheAgentsStopRefusesIsReportedStopped)
{
    Util::ProcessGroups::EndAll(0ms);
    ASSERT_TRUE(Util::ProcessGroups::Stopping());
    runner->Execute("7", "e-1", Ticks2022, "name", "u-1", "echo never", 1000, {});
    const auto record = Stored("u-1", "e-1");
    EXPECT_EQ(record.state, AutomationAdHoc::Stopped);
    EXPECT_EQ(record.output, Scripts::ScriptOutbox::NotStartedOutput);
    ASSERT_TRUE(server->WaitForRequests(1, 60s));
    const auto bodies = Bodies("SetAutomationAdHocExecutionResult");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_THAT(bodies[0], HasSubstr("<ns1:State>Stopped<"));
    EXPECT_THAT(bodies[0], HasSubstr(Scripts::ScriptOutbox::NotStartedOutput));
    EXPECT_THAT(bodies[0], Not(HasSubstr(AutomationAdHoc::NotExecutedOutput)));
}

// An execution whose shell the agent's stop ends as it starts did not run
// only when its program never ran: it is then reported stopped and not run,
// as one the stop refused, never failed with the status of a kill. One said
// not run left no mark: each script's first line leaves one named for its
// execution, so a shell that ran is told from one that did not whatever the
// moment the stop came. The rounds must catch at least one shell made as the
// stop began and refused, or they showed nothing.
TEST_F(AutomationAdHocTest, ConcurrentShellsTheStopEndsAsTheyStartAreReportedStopped)
{
    ::Test::LogCapture log;
    ::Test::TempDir marks;
    // One before any stop, alone: it runs whole (and the log's first line
    // comes from one thread).
    runner->Execute("7", "e0", Ticks2022, "name", "u0", "echo ran", 1000, {});
    EXPECT_EQ(Stored("u0", "e0").state, AutomationAdHoc::Successful);
    std::atomic<int> executions{0};
    std::mutex mutex;
    std::set<std::string> refused;
    ::Test::StartAsTheStopBegins(
        [&](int, int, std::int64_t, bool refusedByConstruction)
        {
            const std::string n = std::to_string(++executions);
            if (refusedByConstruction)
            {
                const std::lock_guard<std::mutex> lock(mutex);
                refused.insert("u" + n);
            }
            runner->Execute("7", "e" + n, Ticks2022, "name", "u" + n,
                            ": >'" + (marks / ("u" + n)).string() + "'; echo ran", 1000, {});
        });
    const auto started = ::Test::ShellsStarted(log);
    std::map<std::string, std::size_t> ends;
    std::size_t caught = 0;
    for (const auto& [uuid, records] : runner->Executions())
        for (const auto& record : records)
        {
            if (refused.count(uuid) == 0)
                ++ends[std::to_string(record.state) + " " + std::to_string(record.exitCode)];
            if (record.state == AutomationAdHoc::Successful)
                continue;
            if (record.exitCode == 128 + SIGTERM)
            {
                EXPECT_EQ(record.state, AutomationAdHoc::Failed);
                continue;
            }
            EXPECT_EQ(record.state, AutomationAdHoc::Stopped) << record.exitCode;
            EXPECT_EQ(record.exitCode, -1);
            EXPECT_EQ(record.output, Scripts::ScriptOutbox::NotStartedOutput);
            EXPECT_FALSE(std::filesystem::exists(marks / uuid))
                << "execution " << uuid << " ran its script and was reported not run";
            if (refused.count(uuid) == 0 &&
                started.count("==> automation ad-hoc script (uuid=" + uuid + ")") > 0)
                ++caught;
        }
    for (const auto& [end, count] : ends)
        std::cout << count << " execution(s) ended in state and exit code " << end << "\n";
    std::cout << caught << " of them had their shell started, and ended as not run; " << refused.size()
              << " start(s) made once the stop had begun are left out\n";
    ::Test::ExpectCaughtStarting(caught);
    // Its sender logs: it ends before the capture does.
    runner->Stop();
}

// A result that used its attempts while the server failed goes again once an
// exchange with the server succeeds, and arrives whole.
TEST_F(AutomationAdHocTest, AResultOutOfAttemptsGoesAgainOnceTheServerAnswers)
{
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(503, "Unavailable"));
    runner->Execute("7", "e-1", Ticks2022, "name", "u-1", "printf kept", 1000, {});
    ASSERT_TRUE(::Test::WaitUntil([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 12; }));
    ASSERT_TRUE(::Test::WaitUntil([&] { return runner->QueuedResults() == 0; }));
    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult",
                   ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult")));
    runner->ServerReached();
    ASSERT_TRUE(server->WaitForRequests(1, 60s));
    const auto bodies = Bodies("SetAutomationAdHocExecutionResult");
    EXPECT_THAT(bodies[0], HasSubstr("<ns1:Output>kept</ns1:Output>"));
    EXPECT_THAT(bodies[0], HasSubstr("<ns1:State>Successful<"));
    EXPECT_TRUE(::Test::WaitUntil([&] { return Stored("u-1", "e-1").resultDelivered; }));
}
