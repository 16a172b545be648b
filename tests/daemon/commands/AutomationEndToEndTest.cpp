// Automation tasks on their whole road: the real ovik program fetches a task
// from the loopback management server, runs its scripts and reports each one,
// lists its running tasks and stops one with every process it started.

#include "tests/daemon/AgentProcess.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "util/Process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using ::Test::Agent;
using ::Test::Log;
using ::Test::WaitFor;

struct Command
{
    std::string name, argument;
};

::Test::Reply Answer(const std::string& operation, const std::vector<Command>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command><ns1:Arguments>" +
                   command.argument + "</ns1:Arguments></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return ::Test::Reply::Soap(::Test::Reply::Element(operation, content));
}

std::string Script(const std::string& uuid, const std::string& text, int sequence)
{
    return "<ns1:AutomationScriptData><ns1:UUID>" + uuid + "</ns1:UUID><ns1:Name>script " + uuid +
           "</ns1:Name><ns1:CategoryId>1</ns1:CategoryId><ns1:Contents><ns1:Text>" + text +
           "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>" +
           std::to_string(sequence) +
           "</ns1:Sequence><ns1:VariablesApplied>false</ns1:VariablesApplied></ns1:AutomationScriptData>";
}

::Test::Reply Task(const std::vector<std::string>& scripts, bool continueOnError, int limit = 1000)
{
    std::string content =
        "<ns1:GetAutomationTaskDataResult><ns1:Id>12</ns1:Id><ns1:Name>task</ns1:Name><ns1:Scripts>";
    for (const auto& script : scripts)
        content += script;
    content += "</ns1:Scripts><ns1:MaximumOutputInBytes>" + std::to_string(limit) +
               "</ns1:MaximumOutputInBytes><ns1:ContinueOnError>" + (continueOnError ? "true" : "false") +
               "</ns1:ContinueOnError><ns1:IsError>false</ns1:IsError></ns1:GetAutomationTaskDataResult>";
    return ::Test::Reply::Soap(::Test::Reply::Element("GetAutomationTaskData", content));
}

bool Has(const std::string& body, const std::string& part)
{
    return body.find(part) != std::string::npos;
}

std::string Items(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

// EXECUTE_AUTOMATION_AD_HOC_SCRIPT of account 7 for this script and execution.
Command ExecuteAdHoc(const std::string& uuid, const std::string& execution)
{
    return {"EXECUTE_AUTOMATION_AD_HOC_SCRIPT", Items({"7", uuid, execution, "638000000000000000", "0"})};
}

struct AdHocScript
{
    std::string text;
    std::string variables;
    int limit = 1000;
};

// Answers GetAutomationAdHocScriptData with the script of the UUID asked for.
std::function<::Test::Reply(const ::Test::RecordedRequest&)>
AdHocScripts(std::map<std::string, AdHocScript> scripts)
{
    return [scripts](const ::Test::RecordedRequest& request)
    {
        if (request.operation != "GetAutomationAdHocScriptData")
            return ::Test::LoopbackServer::EmptyResponse(request);
        for (const auto& [uuid, script] : scripts)
            if (Has(request.body, "<ns1:scriptUUID>" + uuid + "</ns1:scriptUUID>"))
                return ::Test::Reply::Soap(::Test::Reply::Element(
                    "GetAutomationAdHocScriptData",
                    "<ns1:GetAutomationAdHocScriptDataResult><ns1:UUID>" + uuid +
                        "</ns1:UUID><ns1:Name>script</ns1:Name><ns1:CategoryId>1</ns1:CategoryId>"
                        "<ns1:Contents><ns1:Text>" +
                        script.text +
                        "</ns1:Text><ns1:State>Active</ns1:State></ns1:Contents><ns1:Sequence>1</"
                        "ns1:Sequence>"
                        "<ns1:Variables>" +
                        script.variables +
                        "</ns1:Variables><ns1:VariablesApplied>false</ns1:VariablesApplied>"
                        "<ns1:AccountId>7</ns1:AccountId><ns1:MaximumOutputInBytes>" +
                        std::to_string(script.limit) +
                        "</ns1:MaximumOutputInBytes></ns1:GetAutomationAdHocScriptDataResult>"));
        return ::Test::LoopbackServer::EmptyResponse(request);
    };
}

std::string Variable(int id, const std::string& name, const std::string& type, const std::string& value)
{
    return "<ns1:AutomationScriptVariableDefinition><ns1:Id>" + std::to_string(id) + "</ns1:Id><ns1:Name>" +
           name + "</ns1:Name><ns1:Type>" + type + "</ns1:Type><ns1:DataType>Text</ns1:DataType><ns1:Value>" +
           value + "</ns1:Value></ns1:AutomationScriptVariableDefinition>";
}

// The resident set ("VmRSS") or its peak ("VmHWM") of a process in kB, from
// /proc; 0 when it is gone.
long ResidentKb(pid_t pid, const std::string& field = "VmRSS")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

// The size of the first <ns1:tag> element's text; npos when there is none.
std::size_t ElementSize(const std::string& body, const std::string& tag)
{
    const std::string open = "<ns1:" + tag + ">";
    const auto start = body.find(open);
    const auto end = start == std::string::npos ? start : body.find("</ns1:" + tag + ">", start);
    return end == std::string::npos ? end : end - start - open.size();
}

class AutomationEndToEnd : public ::testing::Test
{
  protected:
    // Prints the agent's resident memory around a shape of work and records it
    // in the test's report.
    static void ReportMemory(const std::string& shape, const char* after, long idle, long resident, long peak)
    {
        std::cout << shape << ": agent RSS idle " << idle << " kB, " << after << " " << resident
                  << " kB, peak " << peak << " kB\n";
        RecordProperty("IdleRssKb", static_cast<int>(idle));
        RecordProperty("ResidentAfterKb", static_cast<int>(resident));
        RecordProperty("PeakRssKb", static_cast<int>(peak));
    }

    void SetUp() override
    {
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https,
                                                          ::Test::TestPki::Get().server);
        server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
        server->Answer("SetAutomationTaskProgress",
                       ::Test::Reply::Soap(
                           ::Test::Reply::Element("SetAutomationTaskProgress",
                                                  "<ns1:SetAutomationTaskProgressResult><ns1:IsError>false"
                                                  "</ns1:IsError><ns1:RetryAfter>1</ns1:RetryAfter>"
                                                  "</ns1:SetAutomationTaskProgressResult>")));
        ::Test::WriteAgentConfig(::Test::AgentConfigText(server->Address()));
    }

    void FirstRegistrationCommands(const std::vector<Command>& commands)
    {
        server->AnswerOnce("RegisterLinuxComputer", Answer("RegisterLinuxComputer", commands));
        server->Answer("RegisterLinuxComputer", Answer("RegisterLinuxComputer", {}));
    }

    // The agent's start-up has its own bound: an instrumented agent on a loaded
    // machine took 18 s to its first request, which the bound of the scripts'
    // work that follows must not have to cover.
    bool WaitForFirstRegistration() const
    {
        return WaitFor([&] { return server->Count("RegisterLinuxComputer") > 0; }, 60s);
    }

    std::vector<std::string> Bodies(const std::string& operation) const
    {
        std::vector<std::string> bodies;
        for (const auto& request : server->Requests(operation))
            bodies.push_back(request.body);
        return bodies;
    }

    // The agent's resident memory when idle, once the commands' uploads are
    // sent (a few quiet cycles later), and its peak, in kB; printed for the
    // record and held to the bounds of four 32-MiB outputs at once. Each
    // upload carries the 32 MiB in its output element.
    void ExpectBoundedFootprint(const std::vector<Command>& commands, const std::string& upload,
                                const std::string& outputElement)
    {
        Agent agent;
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
        const long idle = ResidentKb(agent.Pid());
        ASSERT_GT(idle, 0);
        server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
        // The ad-hoc results go one every 6 s.
        ASSERT_TRUE(WaitFor([&] { return server->Count(upload) >= commands.size(); }, 300s)) << Log();
        const std::size_t cycles = server->Count("RegisterOnline");
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= cycles + 2; }, 60s)) << Log();
        const long resident = ResidentKb(agent.Pid());
        const long peak = ResidentKb(agent.Pid(), "VmHWM");
        for (const auto& body : Bodies(upload))
            EXPECT_EQ(ElementSize(body, outputElement), KeptOutput());
        ReportMemory(upload, "after the uploads", idle, resident, peak);
        if (!::Test::AgentIsInstrumented())
        {
            EXPECT_LE(peak - idle, 200 * 1024);
            EXPECT_LE(resident - idle, 48 * 1024);
        }
        if (upload != "SetAutomationAdHocExecutionResult")
            return;
        // The stored output is still there for the server to ask for.
        server->ClearRequests();
        server->AnswerOnce(
            "RegisterOnline",
            Answer("RegisterOnline", {{"GET_AUTOMATION_AD_HOC_EXECUTION_RESULT", Items({"7", "e2"})}}));
        ASSERT_TRUE(WaitFor([&] { return server->Count(upload) > 0; }, 60s)) << Log();
        const std::string again = Bodies(upload).front();
        EXPECT_TRUE(Has(again, "<ns1:Id>e2</ns1:Id>"));
        EXPECT_EQ(ElementSize(again, outputElement), KeptOutput());
        EXPECT_TRUE(Has(again, "<ns1:Output>0123456789abcdef\n0123456789abcdef\n"));
    }

    // What the process layer keeps of a longer output. An instrumented agent,
    // whose memory is not measured, gets a tenth of the output, still past
    // what is held in memory: its checks cost minutes on a small machine.
    static std::size_t KeptOutput() { return ::Test::AgentIsInstrumented() ? 4000000 : 32 * 1024 * 1024; }
    static const char* PrintFortyMegabytes()
    {
        return ::Test::AgentIsInstrumented() ? "yes 0123456789abcdef | head -c 4000000"
                                             : "yes 0123456789abcdef | head -c 40000000";
    }

    // Many scripts at once (as many as the long lane runs) print 40 MB each
    // without a limit and sleep, so that they are all read at the same time:
    // every result reaches the server, and the agent's peak and its resident
    // memory 30 s after the last upload stay within the output budgets. An
    // instrumented agent, whose memory is not measured, runs eight of 4 MB.
    void ExpectManyAtOnceBounded(const std::function<Command(int)>& command, const std::string& upload,
                                 const std::string& outputElement, const std::string& idElement)
    {
        const int count = ManyAtOnce();
        std::vector<Command> commands;
        for (int i = 1; i <= count; ++i)
            commands.push_back(command(i));
        Agent agent;
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
        const long idle = ResidentKb(agent.Pid());
        ASSERT_GT(idle, 0);
        server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
        // One result every 6 s, each an upload of up to 32 MiB: the bodies are
        // copied for their ids only once enough of them have come (a retried
        // upload comes twice).
        const auto delivered = [&]
        {
            if (const std::size_t uploads = server->Count(upload); uploads < static_cast<std::size_t>(count))
                return uploads;
            std::set<std::string> ids;
            for (const auto& body : Bodies(upload))
            {
                const auto start = body.find("<ns1:" + idElement + ">");
                const auto end = body.find("</ns1:" + idElement + ">", start);
                if (start != std::string::npos && end != std::string::npos)
                    ids.insert(body.substr(start, end - start));
            }
            return ids.size();
        };
        // Measured even when results are missing: the memory is the point.
        // Before the pace of the results, the scripts' 1.28 GB go through
        // pipes: on six cores running twelve cases at once the last of 32
        // came at 444 s.
        EXPECT_TRUE(WaitFor([&] { return delivered() >= static_cast<std::size_t>(count); },
                            std::chrono::seconds(300 + 12 * count)))
            << delivered() << " of " << count << " results";
        // A measuring point, not a wait for an event: the memory the work left behind.
        std::this_thread::sleep_for(30s);
        const long resident = ResidentKb(agent.Pid());
        const long peak = ResidentKb(agent.Pid(), "VmHWM");
        for (const auto& body : Bodies(upload))
        {
            // Each output is what the process layer keeps of it, or the start
            // of it that the disk budget left while the others held the budget.
            const std::size_t size = ElementSize(body, outputElement);
            EXPECT_LE(size, KeptOutput());
            EXPECT_TRUE(Has(body, "<ns1:" + outputElement + ">0123456789abcdef\n")) << body.substr(0, 2000);
            EXPECT_TRUE(
                Has(body, "<ns1:" +
                              std::string(upload == "SetAutomationTaskProgress" ? "ScriptOutputTrimmed"
                                                                                : "OutputTrimmed") +
                              ">true<"));
        }
        ReportMemory(std::to_string(count) + " x " + upload, "30 s after the uploads", idle, resident, peak);
        if (!::Test::AgentIsInstrumented())
        {
            EXPECT_LE(peak - idle, 200 * 1024);
            EXPECT_LE(resident - idle, 48 * 1024);
        }
    }

    static int ManyAtOnce() { return ::Test::AgentIsInstrumented() ? 8 : 32; }
    static std::string PrintFortyMegabytesAndWait()
    {
        return std::string(PrintFortyMegabytes()) + "; sleep 3";
    }

    std::unique_ptr<::Test::LoopbackServer> server;
    ::Test::TempDir dir;
};

// The most a file system has held since this began, read a thousand times a
// second: one figure for everything in it at that moment.
class DiskUse
{
  public:
    explicit DiskUse(std::string path) : m_path(std::move(path)), m_sampler([this] { Sample(); }) {}
    ~DiskUse()
    {
        m_stop = true;
        m_sampler.join();
    }
    DiskUse(const DiskUse&) = delete;
    DiskUse& operator=(const DiskUse&) = delete;

    std::uintmax_t Most() const { return m_most; }
    // The files and what each held on disk just after the most was seen.
    std::string AtTheMost() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_atTheMost;
    }

  private:
    void Sample()
    {
        while (!m_stop)
        {
            struct statvfs disk = {};
            if (::statvfs(m_path.c_str(), &disk) == 0)
            {
                const std::uintmax_t used =
                    static_cast<std::uintmax_t>(disk.f_blocks - disk.f_bfree) * disk.f_frsize;
                if (used > m_most)
                {
                    m_most = used;
                    const std::string files = Files();
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    m_atTheMost = files;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    std::string Files() const
    {
        std::string files;
        std::error_code error;
        for (auto entry = std::filesystem::recursive_directory_iterator(m_path, error);
             !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
        {
            struct stat status = {};
            if (::lstat(entry->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
                files += entry->path().string() + " " + std::to_string(status.st_blocks * 512) + "\n";
        }
        return files;
    }

    const std::string m_path;
    std::atomic<std::uintmax_t> m_most{0};
    mutable std::mutex m_mutex;
    std::string m_atTheMost;
    std::atomic<bool> m_stop{false};
    std::thread m_sampler;
};

// The agent's pause between results, shortened where a case waits for many.
const std::vector<std::string> QuickResults = {"OVIK_TEST_RESULT_PAUSE_MS=100"};

constexpr int VariablesPerScript = 15;
constexpr std::size_t VariableSize = 120 * 1024;

// A script that sets V1..V15 to 120 KiB each, the first byte telling them
// apart, and the definitions of those output variables.
AdHocScript SettingVariables()
{
    AdHocScript script;
    script.text = "v=$(printf '%0" + std::to_string(VariableSize - 1) + "d' 0)";
    for (int i = 1; i <= VariablesPerScript; ++i)
    {
        script.text += "; export V" + std::to_string(i) + "=" + static_cast<char>('a' + i - 1) + "$v";
        script.variables += Variable(i, "V" + std::to_string(i), "Output", "0");
    }
    return script;
}

// How many of the variables the body carries whole.
int WholeVariables(const std::string& body)
{
    int whole = 0;
    for (int i = 1; i <= VariablesPerScript; ++i)
    {
        const auto name = body.find("<ns1:Name>V" + std::to_string(i) + "</ns1:Name>");
        const auto value = name == std::string::npos ? name : body.find("<ns1:Value", name);
        const auto start = value == std::string::npos ? value : body.find('>', value);
        const auto end = start == std::string::npos ? start : body.find("</ns1:Value>", start);
        if (end != std::string::npos && end - start - 1 == VariableSize &&
            body[start + 1] == static_cast<char>('a' + i - 1) && body[end - 1] == '0')
            ++whole;
    }
    return whole;
}

// The numbers of the executions ("u<n>") whose kept values the log says
// went before the server took them, in any of the ways a budget takes them.
std::set<int> LostExecutions(const std::string& log)
{
    static const std::regex lost(
        "The kept (?:result|variable values) of automation ad-hoc (?:execution \\(uuid=u([0-9]+),|script "
        "u([0-9]+) \\().*"
        "(?:removed from the outbox before the server took it|is dropped|is removed from disk)");
    std::set<int> numbers;
    std::istringstream lines(log);
    std::smatch match;
    for (std::string line; std::getline(lines, line);)
        if (line.find("The kept ") != std::string::npos && std::regex_search(line, match, lost))
            numbers.insert(std::stoi(match[1].matched ? match[1].str() : match[2].str()));
    return numbers;
}

// The ids of the executions the bodies answer.
std::set<std::string> AnsweredIds(const std::vector<std::string>& bodies)
{
    std::set<std::string> ids;
    for (const auto& body : bodies)
    {
        const auto start = body.find("<ns1:Id>");
        const auto end = body.find("</ns1:Id>", start);
        if (start != std::string::npos && end != std::string::npos)
            ids.insert(body.substr(start + 8, end - start - 8));
    }
    return ids;
}
// The text as XML element content.
std::string Escaped(const std::string& text)
{
    std::string escaped;
    for (const char c : text)
        escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return escaped;
}

// The value the body gives the output variable, its character references
// read; none when it has no value.
std::optional<std::string> ValueOf(const std::string& body, const std::string& name)
{
    const auto at = body.find("<ns1:Name>" + name + "</ns1:Name>");
    const auto end = at == std::string::npos ? at : body.find("</ns1:AutomationScriptVariableOutput>", at);
    const auto value = end == std::string::npos ? end : body.find("<ns1:Value", at);
    if (value == std::string::npos || value > end)
        return std::nullopt;
    const auto start = body.find('>', value) + 1;
    const std::string raw = body.substr(start, body.find("</ns1:Value>", start) - start);
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] != '&')
        {
            text += raw[i];
            continue;
        }
        const auto semicolon = raw.find(';', i);
        const std::string entity = raw.substr(i + 1, semicolon - i - 1);
        const std::map<std::string, char> named = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        if (named.count(entity) > 0)
            text += named.at(entity);
        else if (entity.rfind("#x", 0) == 0)
            text += static_cast<char>(std::stoi(entity.substr(2), nullptr, 16));
        else
            text += static_cast<char>(std::stoi(entity.substr(1)));
        i = semicolon;
    }
    return text;
}
} // namespace

TEST_F(AutomationEndToEnd, FailingScriptEndsTheTask)
{
    server->Answer("GetAutomationTaskData",
                   Task({Script("u1", "echo hello; exit 2", 1), Script("u2", "echo two", 2)}, false));
    FirstRegistrationCommands({{"EXECUTE_AUTOMATION_TASK", "2.121.7"}});
    Agent agent;
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();

    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationTaskProgress") > 0; }, 60s)) << Log();
    const auto fetch = Bodies("GetAutomationTaskData");
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_TRUE(Has(fetch[0], "<ns1:TaskId>12</ns1:TaskId><ns1:TaskExecutionId>7</ns1:TaskExecutionId>"))
        << fetch[0];
    const std::string progress = Bodies("SetAutomationTaskProgress").front();
    for (const char* part :
         {"<ns1:TaskId>12</ns1:TaskId><ns1:TaskExecutionId>7</ns1:TaskExecutionId>",
          "<ns1:ScriptUUID>u1</ns1:ScriptUUID>", "<ns1:ScriptProgress>good</ns1:ScriptProgress>",
          "<ns1:ScriptOutput>hello\n</ns1:ScriptOutput>", "<ns1:ScriptSequence>1</ns1:ScriptSequence>",
          "<ns1:ScriptExitCode>512</ns1:ScriptExitCode>",
          "<ns1:ScriptOutputTrimmed>false</ns1:ScriptOutputTrimmed>", "<ns1:TaskEnded>true</ns1:TaskEnded>"})
        EXPECT_TRUE(Has(progress, part)) << part << "\n" << progress;
    // Only the script's size reaches the log, never its body or its output.
    EXPECT_FALSE(Has(Log(), "echo hello"));
}

// A limit below zero cuts nothing: the output is reported whole, marked trimmed,
// for a task's script and for an ad-hoc script alike.
TEST_F(AutomationEndToEnd, NegativeOutputLimitLeavesTheOutputWhole)
{
    server->Answer("GetAutomationTaskData", Task({Script("u1", "echo hello", 1)}, false, -1));
    server->SetFallback(AdHocScripts({{"u-neg", {"echo hello ad-hoc", "", -5}}}));
    FirstRegistrationCommands({{"EXECUTE_AUTOMATION_TASK", "2.121.7"}, ExecuteAdHoc("u-neg", "e1")});
    Agent agent;
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();

    ASSERT_TRUE(WaitFor(
        [&]
        {
            return server->Count("SetAutomationTaskProgress") > 0 &&
                   server->Count("SetAutomationAdHocExecutionResult") > 0;
        },
        60s))
        << Log();
    const std::string progress = Bodies("SetAutomationTaskProgress").front();
    EXPECT_TRUE(Has(progress, "<ns1:ScriptOutput>hello\n</ns1:ScriptOutput>")) << progress;
    EXPECT_TRUE(Has(progress, "<ns1:ScriptOutputTrimmed>true</ns1:ScriptOutputTrimmed>")) << progress;
    const std::string result = Bodies("SetAutomationAdHocExecutionResult").front();
    EXPECT_TRUE(Has(result, "<ns1:Output>hello ad-hoc\n</ns1:Output>")) << result;
    EXPECT_TRUE(Has(result, "<ns1:OutputTrimmed>true</ns1:OutputTrimmed>")) << result;
}

TEST_F(AutomationEndToEnd, RunningTasksAreListedAndAStopEndsTheWholeGroup)
{
    const std::string pidFile = (dir / "background").string();
    server->Answer("GetAutomationTaskData",
                   Task({Script("u1", "sleep 30 &amp; echo $! &gt; " + pidFile + "; sleep 30", 1),
                         Script("u2", "echo never", 2)},
                        true));
    FirstRegistrationCommands({{"EXECUTE_AUTOMATION_TASK", "2.121.7"}});
    Agent agent;
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();

    pid_t background = 0;
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::ifstream(pidFile) >> background;
            return background > 0;
        },
        60s))
        << Log();

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"GET_RUNNING_AUTOMATION_TASKS", ""}}));
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationRunningTasks") > 0; }, 60s)) << Log();
    EXPECT_TRUE(Has(Bodies("SetAutomationRunningTasks").front(),
                    "<ns1:AutomationTaskSerialNumber><ns1:TaskId>12</ns1:TaskId><ns1:TaskExecutionId>7"));

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"STOP_AUTOMATION_TASK", "2.121.7"}}));
    ASSERT_TRUE(WaitFor([&] { return ::Test::OwnProcessGone(background); }, 60s)) << Log();
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationTaskProgress") > 0; }, 60s)) << Log();
    EXPECT_TRUE(
        Has(Bodies("SetAutomationTaskProgress").front(), "<ns1:ScriptExitCode>15</ns1:ScriptExitCode>"));

    server->ClearRequests();
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"GET_RUNNING_AUTOMATION_TASKS", ""}}));
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationRunningTasks") > 0; }, 60s)) << Log();
    EXPECT_FALSE(Has(Bodies("SetAutomationRunningTasks").front(), "<ns1:AutomationTaskSerialNumber>"));
    for (const auto& body : Bodies("SetAutomationTaskProgress"))
        EXPECT_FALSE(Has(body, "<ns1:ScriptUUID>u2</ns1:ScriptUUID>"));
}

TEST_F(AutomationEndToEnd, AdHocScriptsRunAreStoppedAndReported)
{
    const std::string started = (dir / "started").string();
    server->SetFallback(AdHocScripts({
        {"u-ok",
         {"echo hello $IN1; export RESULT=42",
          Variable(1, "IN1", "Input", "7") + Variable(2, "RESULT", "Output", "0")}},
        {"u-fail", {"echo failing; exit 3", ""}},
        {"u-stop", {"echo started &gt; " + started + "; sleep 30.0417", ""}},
    }));
    FirstRegistrationCommands(
        {ExecuteAdHoc("u-ok", "e1"), ExecuteAdHoc("u-fail", "e2"), ExecuteAdHoc("u-stop", "e3")});
    Agent agent;
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();

    // The second result is sent 5 s after the first.
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }, 60s))
        << Log();
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 2; }, 60s))
        << Log();
    std::map<std::string, std::string> results;
    for (const auto& body : Bodies("SetAutomationAdHocExecutionResult"))
        results[Has(body, "<ns1:Id>e1</ns1:Id>") ? "e1" : "e2"] = body;
    for (const char* part :
         {"<ns1:accountId>7</ns1:accountId>", "<ns1:ScriptUUID>u-ok</ns1:ScriptUUID>",
          "<ns1:StartTime>2022-09-28T22:13:20Z</ns1:StartTime>", "<ns1:State>Successful</ns1:State>",
          "<ns1:Output>hello 7\n</ns1:Output>", "<ns1:ExitCode>0</ns1:ExitCode>",
          "<ns1:Name>RESULT</ns1:Name><ns1:DataType>Text</ns1:DataType>"})
        EXPECT_TRUE(Has(results["e1"], part)) << part << "\n" << results["e1"];
    EXPECT_TRUE(Has(results["e1"], "xsi:type=\"xsd:string\"")) << results["e1"];
    EXPECT_TRUE(Has(results["e1"], "\">42</ns1:Value>")) << results["e1"];
    EXPECT_TRUE(Has(results["e2"], "<ns1:State>Failed</ns1:State>")) << results["e2"];
    EXPECT_TRUE(Has(results["e2"], "<ns1:ExitCode>3</ns1:ExitCode>")) << results["e2"];
    EXPECT_TRUE(Has(results["e2"], "<ns1:Output>failing\n</ns1:Output>")) << results["e2"];

    // Not while the shell starts its sleep: a stop that came before the
    // child ran sleep has left the shell to the grace's SIGKILL (exit 137, seen
    // in the runner's own test under load).
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(started); }, 60s)) << Log();
    ASSERT_TRUE(WaitFor([] { return !::Test::ProcessesWith("sleep 30.0417", true).empty(); }, 60s)) << Log();
    server->AnswerOnce("RegisterOnline",
                       Answer("RegisterOnline", {{"STOP_AUTOMATION_AD_HOC_EXECUTION",
                                                  Items({"u-stop", "638000000000000000"})}}));
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 3; }, 60s))
        << Log();
    const std::string stopped = Bodies("SetAutomationAdHocExecutionResult")[2];
    EXPECT_TRUE(Has(stopped, "<ns1:Id>e3</ns1:Id>")) << stopped;
    EXPECT_TRUE(Has(stopped, "<ns1:State>Stopped</ns1:State>")) << stopped;
    EXPECT_TRUE(Has(stopped, "<ns1:ExitCode>143</ns1:ExitCode>")) << stopped;

    server->ClearRequests();
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {{"GET_AUTOMATION_AD_HOC_EXECUTIONS", "7"},
                                                                   {"GET_AUTOMATION_AD_HOC_EXECUTION_RESULT",
                                                                    Items({"7", "e2"})}}));
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return server->Count("SetAutomationAdHocExecutions") > 0 &&
                   server->Count("SetAutomationAdHocExecutionResult") > 0;
        },
        60s))
        << Log();
    const std::string report = Bodies("SetAutomationAdHocExecutions").front();
    EXPECT_TRUE(Has(report, "<ns1:AccountId>7</ns1:AccountId>")) << report;
    // UUIDs in ascending order: u-fail, u-ok, u-stop.
    const auto e2 = report.find("<ns1:Id>e2</ns1:Id>"), e1 = report.find("<ns1:Id>e1</ns1:Id>"),
               e3 = report.find("<ns1:Id>e3</ns1:Id>");
    ASSERT_NE(e3, std::string::npos) << report;
    EXPECT_LT(e2, e1);
    EXPECT_LT(e1, e3);
    EXPECT_TRUE(Has(Bodies("SetAutomationAdHocExecutionResult").front(), "<ns1:Id>e2</ns1:Id>"));
    // Neither the scripts nor their output reach the log.
    EXPECT_FALSE(Has(Log(), "echo hello"));
    EXPECT_FALSE(Has(Log(), "hello 7"));
}

TEST_F(AutomationEndToEnd, GigabyteOfOutputLeavesTheAgentsMemoryAlone)
{
    server->SetFallback(AdHocScripts({{"u-yes", {"yes | head -c 1000000000", "", 1000}}}));
    FirstRegistrationCommands({});
    Agent agent;
    // Idle: registered, first collection done, the publish loop running.
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
    const long idle = ResidentKb(agent.Pid());
    ASSERT_GT(idle, 0);

    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", {ExecuteAdHoc("u-yes", "e1")}));
    long peak = idle;
    // head writes the gigabyte 8 KiB at a time, and each write waits for the
    // agent's read to get a core: on two cores running eight cases at once
    // the drain alone has taken over two minutes.
    ASSERT_TRUE(WaitFor(
        [&]
        {
            peak = std::max(peak, ResidentKb(agent.Pid()));
            return server->Count("SetAutomationAdHocExecutionResult") > 0;
        },
        600s))
        << Log();
    std::cout << "agent RSS idle " << idle << " kB, peak while 1 GB of output was read " << peak << " kB\n";
    RecordProperty("IdleRssKb", static_cast<int>(idle));
    RecordProperty("PeakRssKb", static_cast<int>(peak));
    // An instrumented agent's shadow memory grows with every allocation: the
    // bound holds for the real agent only.
    if (!::Test::AgentIsInstrumented())
    {
        EXPECT_LT(peak - idle, 64 * 1024);
    }
    const std::string result = Bodies("SetAutomationAdHocExecutionResult").front();
    EXPECT_TRUE(Has(result, "<ns1:OutputTrimmed>true</ns1:OutputTrimmed>")) << result.substr(0, 2000);
    std::string output;
    for (int i = 0; i < 500; ++i)
        output += "y\n";
    EXPECT_TRUE(Has(result, "<ns1:Output>" + output + "</ns1:Output>")) << result.substr(0, 2000);
}

// Four scripts print 40 MB each without an output limit: each sends the
// 32 MiB the process layer keeps, the agent's peak stays far below four
// outputs with their copies, and once the results are out the stored outputs
// no longer sit in memory, though the server can still ask for them.
TEST_F(AutomationEndToEnd, FourOutputsOfFortyMegabytesCostABoundedPeak)
{
    std::map<std::string, AdHocScript> scripts;
    for (int i = 1; i <= 4; ++i)
        scripts["u" + std::to_string(i)] = {PrintFortyMegabytes(), "", -1};
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    ASSERT_NO_FATAL_FAILURE(ExpectBoundedFootprint({ExecuteAdHoc("u1", "e1"), ExecuteAdHoc("u2", "e2"),
                                                    ExecuteAdHoc("u3", "e3"), ExecuteAdHoc("u4", "e4")},
                                                   "SetAutomationAdHocExecutionResult", "Output"));
    const bool trimmed = Has(Bodies("SetAutomationAdHocExecutionResult").front(),
                             "<ns1:OutputTrimmed>true</ns1:OutputTrimmed>");
    EXPECT_TRUE(trimmed || ::Test::AgentIsInstrumented());
}

// The same for four tasks, whose progress records wait in memory until sent.
TEST_F(AutomationEndToEnd, FourTaskOutputsOfFortyMegabytesCostABoundedPeak)
{
    server->Answer("GetAutomationTaskData", Task({Script("t1", PrintFortyMegabytes(), 1)}, false, -1));
    FirstRegistrationCommands({});
    ASSERT_NO_FATAL_FAILURE(ExpectBoundedFootprint({{"EXECUTE_AUTOMATION_TASK", Items({"12", "1"})},
                                                    {"EXECUTE_AUTOMATION_TASK", Items({"12", "2"})},
                                                    {"EXECUTE_AUTOMATION_TASK", Items({"12", "3"})},
                                                    {"EXECUTE_AUTOMATION_TASK", Items({"12", "4"})}},
                                                   "SetAutomationTaskProgress", "ScriptOutput"));
}

TEST_F(AutomationEndToEnd, ManyAdHocOutputsAtOnceCostBoundedMemory)
{
    std::map<std::string, AdHocScript> scripts;
    for (int i = 1; i <= ManyAtOnce(); ++i)
        scripts["u" + std::to_string(i)] = {PrintFortyMegabytesAndWait(), "", -1};
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    ASSERT_NO_FATAL_FAILURE(ExpectManyAtOnceBounded(
        [](int i) { return ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)); },
        "SetAutomationAdHocExecutionResult", "Output", "Id"));
}

TEST_F(AutomationEndToEnd, ManyTaskOutputsAtOnceCostBoundedMemory)
{
    server->Answer("GetAutomationTaskData", Task({Script("t1", PrintFortyMegabytesAndWait(), 1)}, false, -1));
    FirstRegistrationCommands({});
    ASSERT_NO_FATAL_FAILURE(ExpectManyAtOnceBounded(
        [](int i) {
            return Command{"EXECUTE_AUTOMATION_TASK", Items({"12", std::to_string(i)})};
        },
        "SetAutomationTaskProgress", "ScriptOutput", "TaskExecutionId"));
}

// /var/ovik has room for a fraction of one output: every output is answered,
// cut to what fits, and none stays in memory.
TEST_F(AutomationEndToEnd, OutputsOnASmallDiskAreAnsweredWithBoundedMemory)
{
    ASSERT_EQ(mount("tmpfs", "/var/ovik", "tmpfs", 0, "size=8m,mode=0755"), 0) << std::strerror(errno);
    struct Unmount
    {
        ~Unmount() { umount2("/var/ovik", MNT_DETACH); }
    } unmount;
    const int count = ::Test::AgentIsInstrumented() ? 4 : 16;
    std::map<std::string, AdHocScript> scripts;
    for (int i = 1; i <= count; ++i)
        scripts["u" + std::to_string(i)] = {PrintFortyMegabytesAndWait(), "", -1};
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
    const long idle = ResidentKb(agent.Pid());
    std::vector<Command> commands;
    for (int i = 1; i <= count; ++i)
        commands.push_back(ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)));
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    ASSERT_TRUE(WaitFor(
        [&] { return server->Count("SetAutomationAdHocExecutionResult") >= static_cast<std::size_t>(count); },
        std::chrono::seconds(60 + 12 * count)))
        << Log();
    std::this_thread::sleep_for(30s);
    const long resident = ResidentKb(agent.Pid());
    const long peak = ResidentKb(agent.Pid(), "VmHWM");
    std::set<std::string> answered;
    for (const auto& body : Bodies("SetAutomationAdHocExecutionResult"))
    {
        EXPECT_TRUE(Has(body, "<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
        EXPECT_TRUE(Has(body, "<ns1:Output>0123456789abcdef\n")) << body.substr(0, 2000);
        EXPECT_LE(ElementSize(body, "Output"), 8u * 1024 * 1024);
        for (int i = 1; i <= count; ++i)
            if (Has(body, "<ns1:Id>e" + std::to_string(i) + "</ns1:Id>"))
                answered.insert("e" + std::to_string(i));
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(Has(Log(), "is cut at")) << Log();
    ReportMemory(std::to_string(count) + " outputs on an 8-MiB /var/ovik", "30 s after the uploads", idle,
                 resident, peak);
    if (!::Test::AgentIsInstrumented())
    {
        EXPECT_LE(peak - idle, 200 * 1024);
        EXPECT_LE(resident - idle, 48 * 1024);
    }
}

// A server that refuses every result keeps them all queued: the outputs on
// disk, queued ones included, and the results kept for the next start never
// pass the one disk budget plus one output, the one whose result is being
// written (the outbox's log holds it before its database does). Twelve
// outputs of 32 MiB would hold half as much again as the budget, and their
// kept results as much again. Started one after another, the later outputs
// are read while the earlier results are kept, and take the room of those.
// What the disk holds is read from the file system of /var/ovik alone, at
// once: the database's removed pages and its log count as they stand.
class QueuedOutputsEndToEnd : public AutomationEndToEnd, public ::testing::WithParamInterface<double>
{
};

TEST_P(QueuedOutputsEndToEnd, StayWithinTheDiskBudget)
{
    const double secondsApart = GetParam();
    ASSERT_EQ(mount("tmpfs", "/var/ovik", "tmpfs", 0, "size=1g,mode=0755"), 0) << std::strerror(errno);
    struct Unmount
    {
        ~Unmount() { umount2("/var/ovik", MNT_DETACH); }
    } unmount;
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    const int count = 12;
    std::map<std::string, AdHocScript> scripts;
    for (int i = 1; i <= count; ++i)
        scripts["u" + std::to_string(i)] = {
            "sleep " + std::to_string(secondsApart * (i - 1)) + "; " + PrintFortyMegabytes(), "", -1};
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    const DiskUse disk("/var/ovik");
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
    std::vector<Command> commands;
    for (int i = 1; i <= count; ++i)
        commands.push_back(ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)));
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    // Then each cycle asks for the list of executions, which tells when all have ended.
    server->Answer("RegisterOnline", Answer("RegisterOnline", {{"GET_AUTOMATION_AD_HOC_EXECUTIONS", "7"}}));
    const auto ended = [&]
    {
        const auto lists = Bodies("SetAutomationAdHocExecutions");
        std::size_t done = 0;
        if (!lists.empty())
            for (auto at = lists.back().find("<ns1:State>Successful<"); at != std::string::npos;
                 at = lists.back().find("<ns1:State>Successful<", at + 1))
                ++done;
        return done;
    };
    ASSERT_TRUE(WaitFor([&] { return ended() >= static_cast<std::size_t>(count); }, 300s)) << Log();
    const std::uintmax_t most = disk.Most();
    const std::uintmax_t bound = 256u * 1024 * 1024 + KeptOutput() + 4u * 1024 * 1024;
    std::cout << "queued outputs on disk: at most " << most << " bytes\n";
    RecordProperty("MostOutputBytes", static_cast<int>(most / 1024));
    std::cout << "at the most:\n" << disk.AtTheMost();
    EXPECT_LE(most, bound);
    EXPECT_GT(most, static_cast<std::uintmax_t>(count) * KeptOutput() / 2);
}

INSTANTIATE_TEST_SUITE_P(Rows, QueuedOutputsEndToEnd, ::testing::Values(0.0, 0.5),
                         [](const ::testing::TestParamInfo<double>& info)
                         { return std::string(info.param == 0 ? "AllAtOnce" : "OneAfterAnother"); });

TEST_F(AutomationEndToEnd, ShutdownEndsTheResultSendersAtOnce)
{
    // Both senders would wait long before their next attempt: an hour for the
    // task's progress, 12 attempts 6 s apart for the ad-hoc result.
    server->Answer("SetAutomationTaskProgress",
                   ::Test::Reply::Soap(::Test::Reply::Element(
                       "SetAutomationTaskProgress", "<ns1:SetAutomationTaskProgressResult><ns1:IsError>true"
                                                    "</ns1:IsError><ns1:RetryAfter>3600</ns1:RetryAfter>"
                                                    "</ns1:SetAutomationTaskProgressResult>")));
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::Fault("soap:Server", "busy"));
    server->Answer("GetAutomationTaskData", Task({Script("u1", "echo one", 1)}, false));
    server->SetFallback(AdHocScripts({{"u-ok", {"echo ok", ""}}}));
    FirstRegistrationCommands({{"EXECUTE_AUTOMATION_TASK", "2.121.7"}, ExecuteAdHoc("u-ok", "e1")});
    Agent agent;
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return server->Count("SetAutomationTaskProgress") > 0 &&
                   server->Count("SetAutomationAdHocExecutionResult") > 0;
        },
        60s))
        << Log();

    // Waiting for the ad-hoc sender's 12 attempts would take more than 70 s.
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(60s), 0) << Log();
    EXPECT_EQ(server->Count("SetAutomationTaskProgress"), 1u);
}

// A body too long for one argument still runs: the shell reads it from a file
// of its own, gone afterwards. A body too long for the agent to take from the
// server, or a shell that cannot be executed (an environment too long for the
// kernel), is reported as not executed: the server never waits for it.
TEST_F(AutomationEndToEnd, LongScriptsRunAndOnesThatCannotRunAreReported)
{
    const std::string long_ = "#" + std::string(200 * 1024, 'x') + "\n";
    const std::string huge = "#" + std::string(5 * 1024 * 1024, 'x') + "\n";
    const auto adHoc = AdHocScripts({
        {"u-long", {long_ + "echo ran-long", ""}},
        {"u-huge", {huge + "echo ran-huge", ""}},
        {"u-env", {"echo ran-env", Variable(1, "BIG", "Input", std::string(200 * 1024, 'v'))}},
    });
    const ::Test::Reply longTask = Task({Script("t-long", long_ + "echo task-long", 1)}, false);
    const ::Test::Reply hugeTask = Task({Script("t-huge", huge + "echo task-huge", 1)}, false);
    server->SetFallback(
        [adHoc, longTask, hugeTask](const ::Test::RecordedRequest& request)
        {
            if (request.operation == "GetAutomationTaskData")
                return Has(request.body, "<ns1:TaskExecutionId>7</ns1:TaskExecutionId>") ? longTask
                                                                                         : hugeTask;
            return adHoc(request);
        });
    FirstRegistrationCommands({{"EXECUTE_AUTOMATION_TASK", "2.121.7"},
                               {"EXECUTE_AUTOMATION_TASK", "2.121.8"},
                               ExecuteAdHoc("u-long", "e1"),
                               ExecuteAdHoc("u-huge", "e2"),
                               ExecuteAdHoc("u-env", "e3")});
    // A body's file that a killed run left is removed at the next start;
    // a file of another name stays.
    for (const char* name : {"/var/ovik/script-1-1", "/var/ovik/.script-1-2.new-Ab3xY9",
                             "/var/ovik/script-notes", "/var/ovik/.script-notes.new-Ab3xY9"})
        std::ofstream(name) << "echo left\n";
    Agent agent;
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();

    // One result every 5 s.
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") >= 3; }, 90s))
        << Log();
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationTaskProgress") >= 2; }, 60s)) << Log();
    std::map<std::string, std::string> results;
    for (const auto& body : Bodies("SetAutomationAdHocExecutionResult"))
        for (const char* id : {"e1", "e2", "e3"})
            if (Has(body, std::string("<ns1:Id>") + id + "</ns1:Id>"))
                results[id] = body;
    for (const char* part :
         {"<ns1:State>Successful</ns1:State>", "<ns1:Output>ran-long\n</ns1:Output>", "<ns1:ExitCode>0<"})
        EXPECT_TRUE(Has(results["e1"], part)) << part << "\n" << results["e1"];
    for (const char* id : {"e2", "e3"})
        for (const char* part : {"<ns1:State>Failed</ns1:State>",
                                 "<ns1:Output>Could not execute automation ad-hoc script shell</ns1:Output>",
                                 "<ns1:ExitCode>-1<"})
            EXPECT_TRUE(Has(results[id], part)) << part << "\n" << results[id];

    std::map<std::string, std::string> progress;
    for (const auto& body : Bodies("SetAutomationTaskProgress"))
        progress[Has(body, "<ns1:TaskExecutionId>7</ns1:TaskExecutionId>") ? "7" : "8"] = body;
    for (const char* part : {"<ns1:ScriptOutput>task-long\n</ns1:ScriptOutput>", "<ns1:ScriptExitCode>0<",
                             "<ns1:TaskEnded>true</ns1:TaskEnded>"})
        EXPECT_TRUE(Has(progress["7"], part)) << part << "\n" << progress["7"];
    for (const char* part : {"<ns1:ScriptExitCode>65280<", "<ns1:TaskEnded>true</ns1:TaskEnded>"})
        EXPECT_TRUE(Has(progress["8"], part)) << part << "\n" << progress["8"];

    const std::string log = Log();
    EXPECT_TRUE(Has(log, "Could not get automation ad-hoc script (uuid=u-huge, executionId=e2)")) << log;
    EXPECT_TRUE(Has(log, "Could not execute automation ad-hoc script shell (uuid=u-env)")) << log;
    // The bodies' files are gone with their shells.
    for (const auto& entry : std::filesystem::directory_iterator("/var/ovik"))
    {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "script-notes" || name.rfind("script-", 0) != 0) << entry.path();
        EXPECT_TRUE(name == ".script-notes.new-Ab3xY9" || name.rfind(".script-", 0) != 0) << entry.path();
    }
    EXPECT_TRUE(std::filesystem::exists("/var/ovik/script-notes"));
    EXPECT_TRUE(std::filesystem::exists("/var/ovik/.script-notes.new-Ab3xY9"));
}

// Forty scripts print 5 MB each under a limit of 1000 characters: what the
// agent keeps of each is those characters, not the buffer they were read into.
TEST_F(AutomationEndToEnd, SmallKeptOutputsCostTheirOwnSize)
{
    const int count = 40;
    std::map<std::string, AdHocScript> scripts;
    std::vector<Command> commands;
    for (int i = 1; i <= count; ++i)
    {
        scripts["u" + std::to_string(i)] = {"yes 0123456789abcdef | head -c 5000000", "", 1000};
        commands.push_back(ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)));
    }
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    Agent agent({"--no-daemonize"}, QuickResults);
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
    const long idle = ResidentKb(agent.Pid());
    ASSERT_GT(idle, 0);
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    ASSERT_TRUE(WaitFor(
        [&] { return server->Count("SetAutomationAdHocExecutionResult") >= static_cast<std::size_t>(count); },
        400s))
        << Log();
    const std::size_t cycles = server->Count("RegisterOnline");
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= cycles + 2; }, 60s)) << Log();
    const long resident = ResidentKb(agent.Pid());
    const long peak = ResidentKb(agent.Pid(), "VmHWM");
    const auto bodies = Bodies("SetAutomationAdHocExecutionResult");
    EXPECT_EQ(AnsweredIds(bodies).size(), static_cast<std::size_t>(count));
    for (const auto& body : bodies)
    {
        EXPECT_EQ(ElementSize(body, "Output"), 1000u);
        EXPECT_TRUE(Has(body, "<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"));
    }
    ReportMemory(std::to_string(count) + " outputs of 5 MB cut to 1000", "after the results", idle, resident,
                 peak);
    if (!::Test::AgentIsInstrumented())
    {
        EXPECT_LE(resident - idle, 48 * 1024);
    }
}

// Fifty executions each set 15 output variables of 120 KiB: every result
// carries its values whole, and what the agent keeps of them (stored and
// queued alike) costs no more than the budgets.
TEST_F(AutomationEndToEnd, OutputVariablesOfManyExecutionsCostBoundedMemory)
{
    const int count = ::Test::AgentIsInstrumented() ? 10 : 50;
    std::map<std::string, AdHocScript> scripts;
    std::vector<Command> commands;
    for (int i = 1; i <= count; ++i)
    {
        scripts["u" + std::to_string(i)] = SettingVariables();
        commands.push_back(ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)));
    }
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    Agent agent({"--no-daemonize"}, QuickResults);
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
    const long idle = ResidentKb(agent.Pid());
    ASSERT_GT(idle, 0);
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    ASSERT_TRUE(WaitFor(
        [&] { return server->Count("SetAutomationAdHocExecutionResult") >= static_cast<std::size_t>(count); },
        500s))
        << Log();
    const long peak = ResidentKb(agent.Pid(), "VmHWM");
    const auto bodies = Bodies("SetAutomationAdHocExecutionResult");
    EXPECT_EQ(AnsweredIds(bodies).size(), static_cast<std::size_t>(count));
    for (const auto& body : bodies)
        EXPECT_EQ(WholeVariables(body), VariablesPerScript) << body.substr(0, 1000);
    // A measuring point, not a wait for an event: what the work left behind.
    std::this_thread::sleep_for(30s);
    const long resident = ResidentKb(agent.Pid());
    ReportMemory(std::to_string(count) + " x 15 variables of 120 KiB", "30 s after the results", idle,
                 resident, peak);
    if (!::Test::AgentIsInstrumented())
    {
        EXPECT_LE(peak - idle, 200 * 1024);
        EXPECT_LE(resident - idle, 48 * 1024);
    }
}

// The same executions, six times as many, against a server that refuses
// every result: while they all wait, the values past the disk budget are
// dropped, the older executions' first, each loss logged and a result tried
// without its values marked, and the agent's peak stays bounded.
TEST_F(AutomationEndToEnd, OutputVariablesWaitingForARefusingServerCostBoundedMemory)
{
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    const int count = ::Test::AgentIsInstrumented() ? 30 : 300;
    std::map<std::string, AdHocScript> scripts;
    std::vector<Command> commands;
    for (int i = 1; i <= count; ++i)
    {
        scripts["u" + std::to_string(i)] = SettingVariables();
        commands.push_back(ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)));
    }
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    Agent agent;
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
    const long idle = ResidentKb(agent.Pid());
    ASSERT_GT(idle, 0);
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    // Then each cycle asks for the list of executions, which tells when all have ended.
    server->Answer("RegisterOnline", Answer("RegisterOnline", {{"GET_AUTOMATION_AD_HOC_EXECUTIONS", "7"}}));
    const auto ended = [&]
    {
        const auto lists = server->Requests("SetAutomationAdHocExecutions");
        std::size_t done = 0;
        if (!lists.empty())
            for (auto at = lists.back().body.find("<ns1:State>Successful<"); at != std::string::npos;
                 at = lists.back().body.find("<ns1:State>Successful<", at + 1))
                ++done;
        return done;
    };
    EXPECT_TRUE(WaitFor([&] { return ended() >= static_cast<std::size_t>(count); }, 600s))
        << ended() << " of " << count << " ended";
    const long resident = ResidentKb(agent.Pid());
    const long peak = ResidentKb(agent.Pid(), "VmHWM");
    ReportMemory(std::to_string(count) + " x 15 variables of 120 KiB waiting", "once all ended", idle,
                 resident, peak);
    if (!::Test::AgentIsInstrumented())
    {
        EXPECT_LE(peak - idle, 200 * 1024);
        // 300 x 1.8 MB is past the disk budget: values went, each loss
        // logged, and the older executions' first. Which results were tried
        // by then, and in which order the executions ended, the load decides.
        const std::set<int> lost = LostExecutions(Log());
        EXPECT_GE(lost.size(), static_cast<std::size_t>(count) / 3);
        double lostMean = 0, keptMean = 0;
        for (int i = 1; i <= count; ++i)
            (lost.count(i) != 0 ? lostMean : keptMean) += i;
        if (!lost.empty() && lost.size() < static_cast<std::size_t>(count))
        {
            EXPECT_LT(lostMean / static_cast<double>(lost.size()),
                      keptMean / static_cast<double>(static_cast<std::size_t>(count) - lost.size()))
                << "the newer executions lost their values rather than the older ones";
        }
        // A result tried without its values says so; none carries a part.
        for (const auto& body : Bodies("SetAutomationAdHocExecutionResult"))
        {
            const int whole = WholeVariables(body);
            EXPECT_TRUE(whole == VariablesPerScript ||
                        (whole == 0 && Has(body, "<ns1:OutputTrimmed>true</ns1:OutputTrimmed>")))
                << whole << " whole values in " << body.substr(0, 1000);
        }
    }
}

// Results queued against a refusing server outlive a stop: the next start
// sends every one whole, with its output variables.
TEST_F(AutomationEndToEnd, ResultsQueuedAtAStopArriveAfterTheNextStart)
{
    server->Answer("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    const int count = ::Test::AgentIsInstrumented() ? 5 : 20;
    std::map<std::string, AdHocScript> scripts;
    std::vector<Command> commands;
    for (int i = 1; i <= count; ++i)
    {
        scripts["u" + std::to_string(i)] = SettingVariables();
        commands.push_back(ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)));
    }
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    std::atomic<bool> stopped{false};
    {
        // The agent's own pace: no result runs out of attempts meanwhile.
        Agent agent;
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
        // The stop comes the moment the server has every execution listed as
        // ended: each result must be on disk by then.
        server->SetFallback(
            [&, scripts = AdHocScripts(scripts)](const ::Test::RecordedRequest& request)
            {
                std::size_t ended = 0;
                if (request.operation == "SetAutomationAdHocExecutions")
                    for (auto at = request.body.find("<ns1:State>Successful<"); at != std::string::npos;
                         at = request.body.find("<ns1:State>Successful<", at + 1))
                        ++ended;
                if (ended >= static_cast<std::size_t>(count) && !stopped.exchange(true))
                    agent.Signal(SIGTERM);
                return scripts(request);
            });
        server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
        server->Answer("RegisterOnline",
                       Answer("RegisterOnline", {{"GET_AUTOMATION_AD_HOC_EXECUTIONS", "7"}}));
        ASSERT_TRUE(WaitFor([&] { return stopped.load(); }, 120s)) << Log();
        ASSERT_EQ(agent.Wait(60s), 0) << Log();
    }
    server->SetFallback(AdHocScripts(scripts));
    EXPECT_TRUE(AnsweredIds(Bodies("SetAutomationAdHocExecutionResult")).size() <
                static_cast<std::size_t>(count));

    server->ClearRequests();
    server->Answer("SetAutomationAdHocExecutionResult",
                   ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult")));
    server->Answer("RegisterOnline", Answer("RegisterOnline", {}));
    Agent agent({"--no-daemonize"}, QuickResults);
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return AnsweredIds(Bodies("SetAutomationAdHocExecutionResult")).size() >=
                   static_cast<std::size_t>(count);
        },
        300s))
        << Log();
    const auto bodies = Bodies("SetAutomationAdHocExecutionResult");
    std::cout << AnsweredIds(bodies).size() << " of " << count << " results arrived after the restart\n";
    for (const auto& body : bodies)
    {
        EXPECT_EQ(WholeVariables(body), VariablesPerScript) << body.substr(0, 1000);
        EXPECT_TRUE(Has(body, "<ns1:OutputTrimmed>false<")) << body.substr(0, 1000);
    }
    // Nothing in the format of an earlier version is written any more.
    EXPECT_FALSE(std::filesystem::exists("/var/ovik/adhoc-results"));
}

// Executions whose results meet a server that refuses many uploads first,
// then takes them: the sender gives back what each attempt allocated, so
// the agent's peak and what it keeps afterwards stay bounded whatever the
// number of attempts. OVIK_MEASURE=1 runs the full figures (100 executions,
// 800 refusals) for the record.
TEST_F(AutomationEndToEnd, RefusedUploadsCostBoundedMemory)
{
    const bool full = std::getenv("OVIK_MEASURE") != nullptr;
    const int count = full ? 100 : ::Test::AgentIsInstrumented() ? 5 : 10;
    // Fewer than twelve per result: some are taken.
    const int refusals = full ? 800 : ::Test::AgentIsInstrumented() ? 24 : 60;
    for (int i = 0; i < refusals; ++i)
        server->AnswerOnce("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    server->Answer("SetAutomationAdHocExecutionResult",
                   ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult")));
    AdHocScript script;
    script.text = "v=$(printf '%0119999d' 0)";
    for (int i = 1; i <= 5; ++i)
    {
        script.text += "; export V" + std::to_string(i) + "=" + static_cast<char>('a' + i - 1) + "$v";
        script.variables += Variable(i, "V" + std::to_string(i), "Output", "0");
    }
    std::map<std::string, AdHocScript> scripts;
    std::vector<Command> commands;
    for (int i = 1; i <= count; ++i)
    {
        scripts["u" + std::to_string(i)] = script;
        commands.push_back(ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)));
    }
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({});
    Agent agent({"--no-daemonize"}, QuickResults);
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
    const long idle = ResidentKb(agent.Pid());
    ASSERT_GT(idle, 0);
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    // Each result is taken, or dropped after its attempts (logged).
    const auto settled = [&]
    {
        const std::size_t tried = server->Count("SetAutomationAdHocExecutionResult");
        const std::string log = Log();
        std::size_t dropped = 0;
        for (auto at = log.find("attempts; it stays kept"); at != std::string::npos;
             at = log.find("attempts; it stays kept", at + 1))
            ++dropped;
        return tried > static_cast<std::size_t>(refusals) &&
               tried - static_cast<std::size_t>(refusals) + dropped >= static_cast<std::size_t>(count);
    };
    ASSERT_TRUE(WaitFor(settled, 900s)) << Log();
    const long peak = ResidentKb(agent.Pid(), "VmHWM");
    // A measuring point, not a wait for an event: what the work left behind.
    std::this_thread::sleep_for(30s);
    const long resident = ResidentKb(agent.Pid());
    ReportMemory(std::to_string(count) + " x 5 variables of 120,000 bytes, " + std::to_string(refusals) +
                     " refusals",
                 "30 s after", idle, resident, peak);
    if (!::Test::AgentIsInstrumented())
    {
        EXPECT_LE(peak - idle, 200 * 1024);
        EXPECT_LE(resident - idle, 48 * 1024);
    }
}

// 1,000 scripts with 1,000 output variables each run once (OVIK_MEASURE=1; a
// tenth of that otherwise): what the stored executions hold stays bounded.
TEST_F(AutomationEndToEnd, ExecutionsOfScriptsWithManyVariablesCostBoundedMemory)
{
    const bool full = std::getenv("OVIK_MEASURE") != nullptr;
    const int count = full ? 1000 : ::Test::AgentIsInstrumented() ? 20 : 100;
    std::string variables;
    for (int i = 1; i <= 1000; ++i)
        variables += Variable(i, "OUTPUT_VARIABLE_" + std::to_string(i), "Output", "0");
    // Every script the same but for its UUID.
    server->SetFallback(
        [variables](const ::Test::RecordedRequest& request)
        {
            const auto start = request.body.find("<ns1:scriptUUID>");
            const auto end = request.body.find("</ns1:scriptUUID>");
            if (request.operation != "GetAutomationAdHocScriptData" || start == std::string::npos ||
                end == std::string::npos)
                return ::Test::LoopbackServer::EmptyResponse(request);
            const std::string uuid = request.body.substr(start + 16, end - start - 16);
            return AdHocScripts({{uuid, {"true", variables}}})(request);
        });
    FirstRegistrationCommands({});
    Agent agent({"--no-daemonize"}, QuickResults);
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") >= 2; }, 60s)) << Log();
    const long idle = ResidentKb(agent.Pid());
    ASSERT_GT(idle, 0);
    for (int sent = 0; sent < count;)
    {
        std::vector<Command> commands;
        for (int i = 0; i < 100 && sent < count; ++i, ++sent)
            commands.push_back(ExecuteAdHoc("u" + std::to_string(sent + 1), "e" + std::to_string(sent + 1)));
        const std::size_t before = server->Count("RegisterOnline");
        server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
        ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > before + 1; }, 60s)) << Log();
    }
    ASSERT_TRUE(WaitFor(
        [&] { return server->Count("SetAutomationAdHocExecutionResult") >= static_cast<std::size_t>(count); },
        900s))
        << Log();
    const long peak = ResidentKb(agent.Pid(), "VmHWM");
    // A measuring point, not a wait for an event: what the work left behind.
    std::this_thread::sleep_for(30s);
    const long resident = ResidentKb(agent.Pid());
    ReportMemory(std::to_string(count) + " scripts x 1,000 output variables", "30 s after", idle, resident,
                 peak);
    if (!::Test::AgentIsInstrumented())
    {
        EXPECT_LE(peak - idle, 200 * 1024);
        EXPECT_LE(resident - idle, 48 * 1024);
    }
}

// With /var/ovik/adhoc read-only, what a script prints is cut at what memory
// holds of one output, but its values are not: each 100,000-byte value
// arrives whole (or goes marked lost), never as an empty value of a result
// that says nothing was lost.
TEST_F(AutomationEndToEnd, ValuesArriveWholeWhenTheOutputFolderIsReadOnly)
{
    std::filesystem::create_directories("/var/ovik/adhoc");
    ASSERT_EQ(mount("tmpfs", "/var/ovik/adhoc", "tmpfs", MS_RDONLY, "size=1m,mode=0700"), 0)
        << std::strerror(errno);
    struct Unmount
    {
        ~Unmount() { umount2("/var/ovik/adhoc", MNT_DETACH); }
    } unmount;
    const int count = 10;
    AdHocScript script;
    script.text = "export V1=$(printf '%0100000d' 7); printf '%0100000d' 1";
    script.variables = Variable(1, "V1", "Output", "0");
    script.limit = 200000;
    std::map<std::string, AdHocScript> scripts;
    std::vector<Command> commands;
    for (int i = 1; i <= count; ++i)
    {
        scripts["u" + std::to_string(i)] = script;
        commands.push_back(ExecuteAdHoc("u" + std::to_string(i), "e" + std::to_string(i)));
    }
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands(commands);
    Agent agent({"--no-daemonize"}, QuickResults);
    ASSERT_TRUE(WaitFor(
        [&]
        {
            return AnsweredIds(Bodies("SetAutomationAdHocExecutionResult")).size() >=
                   static_cast<std::size_t>(count);
        },
        300s))
        << Log();
    std::size_t whole = 0, lost = 0;
    for (const auto& body : Bodies("SetAutomationAdHocExecutionResult"))
    {
        if (Has(body, "\">" + std::string(99999, '0') + "7</ns1:Value>"))
            ++whole;
        else if (!Has(body, "<ns1:Value") && Has(body, "<ns1:OutputTrimmed>true<"))
            ++lost;
        else
            ADD_FAILURE() << "neither whole nor marked lost: " << body.substr(0, 2000);
    }
    std::cout << whole << " whole, " << lost << " marked lost of " << count << "\n";
    EXPECT_EQ(whole, static_cast<std::size_t>(count));
}

// A kept output whose file is gone before its result is sent goes trimmed:
// the server is never told that what it got is the whole output.
TEST_F(AutomationEndToEnd, AKeptOutputRemovedBeforeItIsSentGoesTrimmed)
{
    server->AnswerOnce("SetAutomationAdHocExecutionResult", ::Test::Reply::HttpError(500, "Refused"));
    server->SetFallback(AdHocScripts({{"u1", {"head -c 200000 /dev/zero | tr '\\0' x", "", 1000000}}}));
    FirstRegistrationCommands({ExecuteAdHoc("u1", "e1")});
    Agent agent;
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();
    // The first attempt is refused; the next comes 5 s later.
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }, 60s))
        << Log();
    std::size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/var/ovik/adhoc"))
        removed += std::filesystem::remove(entry.path()) ? 1 : 0;
    EXPECT_EQ(removed, 1u);
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") > 1; }, 60s))
        << Log();
    const auto bodies = Bodies("SetAutomationAdHocExecutionResult");
    EXPECT_TRUE(Has(bodies.front(), "<ns1:OutputTrimmed>false</ns1:OutputTrimmed>"));
    EXPECT_EQ(ElementSize(bodies.front(), "Output"), 200000u);
    EXPECT_TRUE(Has(bodies.back(), "<ns1:OutputTrimmed>true</ns1:OutputTrimmed>"))
        << bodies.back().substr(0, 2000);
    EXPECT_TRUE(Has(Log(), "Could not read the kept output of automation ad-hoc script u1")) << Log();
}

// Sixteen requests for a stored result, each sent to a server that takes 20 s
// to answer, leave the short lane to the other queries: GET_PROCESSES behind
// them is answered at once. Its listing is the fixture's, from a ps first on
// the agent's search path: the machine's ps lists every process of the
// machine, in the suite thousands of the other cases' (the stop rows' forking
// scripts), and took seconds over them, which is no wait of the lanes. The
// query was answered after 26.6 s in the thread pass; beside 9,700 sleeping
// processes after 8.6 s, against 0.25 s beside the 1,500 of a quiet machine.
TEST_F(AutomationEndToEnd, ResultRequestsToAStallingServerLeaveTheQueriesTheirPlaces)
{
    server->SetFallback(AdHocScripts({{"u1", {"echo one", ""}}}));
    FirstRegistrationCommands({ExecuteAdHoc("u1", "e1")});
    ::Test::TempDir tools;
    ::Test::WriteAll(tools / "ps", "#!/bin/sh\nexec cat '" +
                                       (::Test::SourceDir() / "tests/fixtures/data/ps_axo.txt").string() +
                                       "'\n");
    std::filesystem::permissions(tools / "ps", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (tools.Path().string() + ":" + path).c_str(), 1);
    Agent agent;
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();
    ASSERT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") > 0; }, 60s))
        << Log();
    server->Answer(
        "SetAutomationAdHocExecutionResult",
        ::Test::Reply::Soap(::Test::Reply::Element("SetAutomationAdHocExecutionResult")).After(20s));
    std::vector<Command> commands(16, {"GET_AUTOMATION_AD_HOC_EXECUTION_RESULT", Items({"7", "e1"})});
    commands.push_back({"GET_PROCESSES", ""});
    const std::size_t cycles = server->Count("RegisterOnline");
    server->AnswerOnce("RegisterOnline", Answer("RegisterOnline", commands));
    ASSERT_TRUE(WaitFor([&] { return server->Count("RegisterOnline") > cycles; }, 60s)) << Log();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor([&] { return server->Count("SetProcesses") > 0; }, 30s)) << Log();
    const auto answered = std::chrono::steady_clock::now() - asked;
    std::cout << "GET_PROCESSES behind 16 stalled result requests: answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms\n";
    EXPECT_LT(answered, 10s) << Log();
    const auto listings = Bodies("SetProcesses");
    EXPECT_TRUE(!listings.empty() && Has(listings.front(), "/usr/sbin/apache2"))
        << "not the fixture's listing";
    // The server still gets the result it asked for.
    EXPECT_TRUE(WaitFor([&] { return server->Count("SetAutomationAdHocExecutionResult") > 1; }, 60s))
        << Log();
}

// The service's unit starts the agent with a setting of the C library's
// allocator in its environment; its scripts start without it (the
// environment they would have had otherwise).
TEST_F(AutomationEndToEnd, ScriptsDoNotInheritTheAgentsOwnAllocatorSetting)
{
    std::map<std::string, AdHocScript> scripts;
    scripts["u-env"] = {Escaped("OV1=\"${GLIBC_TUNABLES-none}\""), Variable(1, "OV1", "Output", "in1")};
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands({ExecuteAdHoc("u-env", "e-u-env")});
    std::vector<std::string> environment = QuickResults;
    environment.push_back("GLIBC_TUNABLES=glibc.malloc.tcache_count=0"); // as daemon/ovik.service sets it
    Agent agent({"--no-daemonize"}, environment);
    ASSERT_TRUE(WaitFor([&] { return !Bodies("SetAutomationAdHocExecutionResult").empty(); }, 60s)) << Log();
    const std::string body = Bodies("SetAutomationAdHocExecutionResult").front();
    EXPECT_EQ(ValueOf(body, "OV1"), std::optional<std::string>("none")) << body.substr(0, 3000);
}

// Output variables whose values the listing of the environment could not
// carry, and scripts that replace what a wrapper would set: every value
// arrives at the server byte for byte, each beside its declared neighbour.
TEST_F(AutomationEndToEnd, OutputVariablesArriveByteForByteWhateverTheScriptDoes)
{
    struct Case
    {
        std::string uuid, script;
        // None: the value goes as lost, the result trimmed.
        std::map<std::string, std::optional<std::string>> values;
        std::string output;
        bool trimmed = false;
    };
    const std::vector<Case> cases = {
        {"u-lines", "OV1=$'one\\ntwo\\nthree'", {{"OV1", "one\ntwo\nthree"}, {"OV2", "in2"}}, ""},
        {"u-forged", "OV1=real; OV2=$'x\\nOV1=forged\\n'", {{"OV1", "real"}, {"OV2", "x\nOV1=forged\n"}}, ""},
        {"u-trap",
         "tmp=$(mktemp); trap 'rm -f \"$tmp\"' EXIT; OV1=trapped; OV2='a b=c'",
         {{"OV1", "trapped"}, {"OV2", "a b=c"}},
         ""},
        {"u-exit",
         "trap 'echo bye' EXIT; OV1=early; exit 3; OV1=never",
         {{"OV1", "early"}, {"OV2", "in2"}},
         "bye\n"},
        {"u-exec",
         "OV1=replaced; OV2=$'\\t<&>'; exec echo by-exec",
         {{"OV1", "replaced"}, {"OV2", "\t<&>"}},
         "by-exec\n"},
        {"u-log", "exec >/dev/null 2>&1; echo hidden; OV1=logged", {{"OV1", "logged"}, {"OV2", "in2"}}, ""},
        // The script's own traps run as often as under bash -c.
        {"u-err", "trap 'echo err' ERR; OV1=failed; false", {{"OV1", "failed"}, {"OV2", "in2"}}, "err\n"},
        {"u-return", "trap 'echo return' RETURN; OV1=returned", {{"OV1", "returned"}, {"OV2", "in2"}}, ""},
        {"u-functions",
         "printf() { echo OV1=forged; }; printenv() { echo OV2=forged; }; OV1=plain; printenv",
         {{"OV1", "plain"}, {"OV2", "in2"}},
         "OV2=forged\n"},
        // The output's own NUL and what a background job prints late are
        // output; megabytes of it cost the values nothing.
        {"u-nul", "printf 'a\\0b'; OV1=after-nul", {{"OV1", "after-nul"}, {"OV2", "in2"}}, "ab"},
        {"u-late",
         "trap wait EXIT; (sleep 0.1; echo late) & OV1=waited",
         {{"OV1", "waited"}, {"OV2", "in2"}},
         "late\n"},
        {"u-much", "yes | head -c 6000000; OV1=kept", {{"OV1", "kept"}, {"OV2", "in2"}}, "", true},
        // Bytes XML cannot carry go as lost, not altered; a carriage return is carried.
        {"u-control",
         "OV1=$'a\\001b'; OV2=$'c\\r\\nd'",
         {{"OV1", std::nullopt}, {"OV2", "c\r\nd"}},
         "",
         true},
        {"u-bytes", "OV1=$'\\xff\\xfe'", {{"OV1", std::nullopt}, {"OV2", "in2"}}, "", true},
    };
    std::map<std::string, AdHocScript> scripts;
    std::vector<Command> commands;
    for (const auto& c : cases)
    {
        scripts[c.uuid] = {Escaped(c.script),
                           Variable(1, "OV1", "Output", "in1") + Variable(2, "OV2", "Output", "in2")};
        commands.push_back(ExecuteAdHoc(c.uuid, "e-" + c.uuid));
    }
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands(commands);
    Agent agent({"--no-daemonize"}, QuickResults);
    ASSERT_TRUE(WaitFor(
        [&] { return AnsweredIds(Bodies("SetAutomationAdHocExecutionResult")).size() >= cases.size(); },
        120s))
        << Log();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.uuid);
        std::string body;
        for (const auto& sent : Bodies("SetAutomationAdHocExecutionResult"))
            if (Has(sent, "<ns1:Id>e-" + c.uuid + "</ns1:Id>"))
                body = sent;
        ASSERT_FALSE(body.empty());
        for (const auto& [name, value] : c.values)
            EXPECT_EQ(ValueOf(body, name), value) << name << "\n" << body.substr(0, 3000);
        EXPECT_TRUE(Has(body, std::string("<ns1:OutputTrimmed>") + (c.trimmed ? "true" : "false") + "<"))
            << body.substr(0, 3000);
        const std::string output = c.uuid == "u-much" ? std::string("<ns1:Output>y\ny\n")
                                   : c.output.empty() ? std::string("<ns1:Output/>")
                                                      : "<ns1:Output>" + Escaped(c.output) + "</ns1:Output>";
        EXPECT_TRUE(Has(body, output)) << body.substr(0, 3000);
        // A raw carriage return would reach the server's reader as a line feed.
        EXPECT_FALSE(Has(body.substr(0, body.rfind("</SOAP-ENV:Envelope>")), "\r")) << c.uuid;
    }
}

// While scripts run, ad-hoc and task alike, no process's command line holds
// their bodies: every local user can read every one.
TEST_F(AutomationEndToEnd, NoCommandLineHoldsAScriptsBody)
{
    const std::string adHocStarted = (dir / "adhoc").string(), taskStarted = (dir / "task").string();
    // No other process of the machine has this in its command line.
    const std::string secret = "hunter2-" + std::to_string(getpid());
    server->SetFallback(
        [adHoc =
             AdHocScripts({{"u-secret",
                            {"password=" + secret + "; echo started &gt; " + adHocStarted + "; sleep 30.0533",
                             Variable(1, "OV1", "Output", "0")}}}),
         task = Task(
             {Script("t-secret",
                     "password=" + secret + "; echo started &gt; " + taskStarted + "; sleep 30.0533", 1)},
             false)](const ::Test::RecordedRequest& request)
        { return request.operation == "GetAutomationTaskData" ? task : adHoc(request); });
    FirstRegistrationCommands({{"EXECUTE_AUTOMATION_TASK", "2.121.7"}, ExecuteAdHoc("u-secret", "e1")});
    Agent agent;
    ASSERT_TRUE(WaitForFirstRegistration()) << Log();
    ASSERT_TRUE(WaitFor(
        [&] { return std::filesystem::exists(adHocStarted) && std::filesystem::exists(taskStarted); }, 60s))
        << Log();
    ASSERT_TRUE(WaitFor([] { return ::Test::ProcessesWith("sleep 30.0533", true).size() >= 2; }, 60s))
        << Log();
    std::size_t read = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends meanwhile reads as empty.
        const std::string line = ::Test::ReadProcFile((entry.path() / "cmdline").string());
        read += line.empty() ? 0 : 1;
        EXPECT_FALSE(Has(line, secret)) << name << ": " << line;
    }
    EXPECT_GT(read, 3u);
}

// A script with output variables runs in the wrapper that reports their
// values: under set -T, which lets the script's DEBUG trap into functions and
// subshells, the trap still prints as often as under bash -c of the same
// body, the wrapper's own commands unseen. In a pid namespace of its own,
// whose first process reaps at once, as on a host.
TEST_F(AutomationEndToEnd, ADebugTrapUnderFunctionTracingSeesTheScriptsCommandsOnly)
{
    if (::Test::RanInOwnPidNamespace())
        return;
    struct Case
    {
        std::string uuid, script;
    };
    const std::vector<Case> cases = {
        {"u-plain", "set -T; trap 'echo D' DEBUG; export OV1=a; echo x"},
        {"u-function", "set -T; trap 'echo D' DEBUG; f() { echo in f; }; export OV1=a; f"},
        {"u-exit-trap", "set -T; trap 'echo D' DEBUG; trap 'echo E' EXIT; export OV1=a; echo x"},
        {"u-subshell", "set -o functrace; trap 'echo D' DEBUG; export OV1=a; (echo sub); echo a | cat"},
        {"u-exit", "set -T; trap 'echo D' DEBUG; export OV1=a; exit 3"},
    };
    std::map<std::string, AdHocScript> scripts;
    std::vector<Command> commands;
    for (const auto& c : cases)
    {
        scripts[c.uuid] = {Escaped(c.script), Variable(1, "OV1", "Output", "in1")};
        commands.push_back(ExecuteAdHoc(c.uuid, "e-" + c.uuid));
    }
    server->SetFallback(AdHocScripts(scripts));
    FirstRegistrationCommands(commands);
    Agent agent({"--no-daemonize"}, QuickResults);
    ASSERT_TRUE(WaitFor(
        [&] { return AnsweredIds(Bodies("SetAutomationAdHocExecutionResult")).size() >= cases.size(); },
        120s))
        << Log();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.uuid);
        Util::Process::Supervision supervision;
        supervision.logName = "bash -c of " + c.uuid;
        Util::Process bash(Util::Process::ExecutableCommand{"/bin/bash", {"-c", c.script}}, "/tmp", {}, {},
                           supervision);
        const std::string expected = bash.GetOutput();
        std::string body;
        for (const auto& sent : Bodies("SetAutomationAdHocExecutionResult"))
            if (Has(sent, "<ns1:Id>e-" + c.uuid + "</ns1:Id>"))
                body = sent;
        ASSERT_FALSE(body.empty());
        const auto start = body.find("<ns1:Output>");
        const auto end = body.find("</ns1:Output>");
        ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << body.substr(0, 3000);
        const std::string output = body.substr(start + 12, end - start - 12);
        const auto traps = [](const std::string& text)
        {
            std::size_t lines = 0;
            for (std::size_t at = text.find("D\n"); at != std::string::npos; at = text.find("D\n", at + 1))
                lines += at == 0 || text[at - 1] == '\n' ? 1 : 0;
            return lines;
        };
        std::cout << c.uuid << ": " << traps(output) << " trap lines, bash -c " << traps(expected) << "\n";
        EXPECT_EQ(output, Escaped(expected));
        EXPECT_EQ(ValueOf(body, "OV1"), "a") << body.substr(0, 3000);
        EXPECT_EQ(bash.GetExitCode(), c.uuid == "u-exit" ? 3 : 0);
        EXPECT_TRUE(Has(body, "<ns1:ExitCode>" + std::to_string(bash.GetExitCode()) + "</ns1:ExitCode>"))
            << body.substr(0, 3000);
    }
}
