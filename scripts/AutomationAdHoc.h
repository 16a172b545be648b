#pragma once

// Ad-hoc scripts: one script a user starts on demand, run in a shell of its own
// process group with its input variables in the environment. The values of its
// output variables are read back from the environment it leaves behind. Each
// finished execution is stored (the newest 5 per script, the newest 1000 of
// all scripts within MaxStoredBytes) for the server's queries and queued for
// a single sender that reports it, and kept in the script outbox from the
// moment it is expected until the server has its result (a row counted
// within the script outputs' disk budget too);
// its output and its output variables' values are kept once, within the
// script outputs' budgets, whatever the number of copies. The runner
// composes the store (AdHocStore.h) and the outbox rows (AdHocRows.h), and
// owns the queue of results and its sender.
//
//   AutomationAdHoc runner(ComputerId);
//   runner.Execute("7", "e-1", "638000000000000000", "name", "uuid", text, 1000, variables); // blocks
//   runner.StopExecution("uuid", endTicks);   // from another command thread
//   runner.Stop();                            // at shutdown

#include "scripts/AdHocExecution.h"
#include "scripts/AdHocRows.h"
#include "scripts/AdHocStore.h"
#include "scripts/ScriptSender.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

class Connection;
namespace Scripts
{
class ScriptOutbox;
class ScriptOutputs;
} // namespace Scripts

// What the ad-hoc results the one sender queues reach: the store, the rows
// and the computer's id.
struct AdHocSending
{
    AdHocStore& store;
    AdHocRows& rows;
    std::function<std::string()> computerId;
};

class AutomationAdHoc
{
  public:
    // The record and its states are the store's and the rows' as well.
    using AdHocExecution = ::AdHocExecution;
    using State = AdHocState;
    static constexpr AdHocState Running = AdHocRunning;
    static constexpr AdHocState Failed = AdHocFailed;
    static constexpr AdHocState Successful = AdHocSuccessful;
    static constexpr AdHocState Stopped = AdHocStopped;

    static constexpr std::size_t MaxExecutionsPerScript = AdHocStore::MaxExecutionsPerScript;
    static constexpr std::size_t MaxStoredExecutions = AdHocStore::MaxStoredExecutions;
    static constexpr std::size_t MaxStoredBytes = AdHocStore::MaxStoredBytes;
    // The output of an execution whose script did not run.
    static constexpr const char* NotExecutedOutput = "Could not execute automation ad-hoc script shell";
    static constexpr int MaxSendAttempts = Scripts::ScriptSender::MaxAttempts;

    using ConnectionMaker = std::function<std::unique_ptr<Connection>()>;

    struct Options
    {
        // Empty: "/bin/bash" when it exists, else "/bin/sh".
        std::string shell;
        // Empty: a Connection with the configured settings.
        ConnectionMaker createConnection;
        // The sender's pause before each pass and after each attempt.
        std::chrono::milliseconds beforeEachPass{1000};
        std::chrono::milliseconds afterEachAttempt{5000};
        // Between SIGTERM and SIGKILL to a stopped script's process group.
        std::chrono::milliseconds stopGrace{5000};
        // What keeps the outputs and the variables' values, shared with every
        // runner of scripts; none: the runner makes its own in outputFolder.
        std::shared_ptr<Scripts::ScriptOutputs> outputs;
        // Where outputs too large, or too many, for memory are kept (mode
        // 0600), emptied at start; empty: memory only, within its budget.
        std::filesystem::path outputFolder;
        // The disk budget of the script outputs (see ScriptOutputs.h).
        std::size_t maxKeptOutputBytes = 256 * 1024 * 1024;
        // What keeps each execution until the server has its result (its
        // row written before the execution is listed as ended), so that a
        // stop loses none: what an earlier run left there is stored and
        // sent again. None: the runner opens outboxFile, and without one
        // queued results live in memory alone.
        std::shared_ptr<Scripts::ScriptOutbox> outbox;
        std::filesystem::path outboxFile;
        // Where an earlier version kept each result in a file of its own:
        // taken into the outbox once, then removed.
        std::filesystem::path resultFolder;
    };

    explicit AutomationAdHoc(std::function<std::string()> computerId);
    AutomationAdHoc(std::function<std::string()> computerId, Options options);
    virtual ~AutomationAdHoc();
    AutomationAdHoc(const AutomationAdHoc&) = delete;
    AutomationAdHoc& operator=(const AutomationAdHoc&) = delete;

    // Runs the script to its end on the calling thread and queues its result.
    void Execute(const std::string& accountId, const std::string& executionId, const std::string& startTicks,
                 const std::string& scriptName, const std::string& uuid, const std::string& scriptText,
                 std::int64_t maxOutputBytes, const std::vector<AdHocScriptVariable>& variables);
    // Records an execution before it may wait for a place, so that a stop
    // finds it: stopped before it starts, it is reported stopped and never runs.
    void Expect(const std::string& accountId, const std::string& executionId, const std::string& startTicks,
                const std::string& uuid);
    // Drops an expected execution that will not run (its script could not be fetched).
    void Forget(const std::string& accountId, const std::string& executionId, const std::string& uuid);
    // An execution that the agent could not take on (too many commands
    // waiting, a script it could not get): stored and reported as failed with
    // this output, so the server does not wait for it; one the agent's stop
    // kept from starting (its script's fetch cut), as stopped.
    void ReportRefused(const std::string& accountId, const std::string& executionId,
                       const std::string& startTicks, const std::string& uuid,
                       const std::string& output = "The agent is too busy; the execution was refused",
                       State state = Failed);
    // Stops the oldest running execution of the script: its whole process
    // group, SIGKILL after the grace period. Blocks for at most the grace period.
    void StopExecution(const std::string& uuid, const std::string& endTicks);
    // Ends the result sender within one pause; results still queued stay in
    // the outbox for the next start (the agent is stopping and its
    // connections refuse to send), and so do those that end afterwards.
    void Stop();

    // An exchange with the server succeeded: the results that ran out of
    // attempts (an outage) are offered again, once each, by the sender; the
    // caller waits for no outbox.
    void ServerReached();

    // SetAutomationAdHocExecutions with every stored execution.
    void SendExecutions(const std::string& accountId);
    // SetAutomationAdHocExecutionResult with the stored record of one
    // execution, by the result sender: the request does not wait for the server.
    void SendExecutionResult(const std::string& accountId, const std::string& executionId);

    // A copy of the stored executions (tests, diagnostics).
    std::map<std::string, std::list<AdHocExecution>> Executions() const { return m_store.Executions(); }
    std::size_t QueuedResults() const;
    // Where script outputs are kept.
    std::shared_ptr<Scripts::ScriptOutputs> Outputs() const { return m_outputs; }
    // What keeps the executions until the server has their results; none without one.
    std::shared_ptr<Scripts::ScriptOutbox> Outbox() const { return m_rows.Outbox(); }
    static const std::vector<AdHocScriptVariable>& Variables(const AdHocExecution& record)
    {
        return AdHocVariables(record);
    }
    static std::optional<std::vector<std::string>> VariableValues(const AdHocExecution& record)
    {
        return AdHocVariableValues(record);
    }
    static std::int64_t TicksToUnixSeconds(const std::string& ticks)
    {
        return AdHocTicksToUnixSeconds(ticks);
    }

  private:
    void RunAdHocScript(AdHocExecution record, const std::string& script, std::int64_t maxOutputBytes);
    void OnShellStarted(AdHocExecution& record, pid_t pid);
    // Queues what the record owes the server: an answer from no row while it
    // waits or runs, its ended result from its row (kept first unless `kept`
    // says it is). False when the agent stops; one queued already is not
    // queued twice.
    bool QueueResult(const AdHocExecution& record, bool kept = false);
    bool QueueKept(AdHocExecution entry) { return QueueResult(entry, true); }
    Scripts::ScriptSender::Options SenderOptions();
    std::unique_ptr<Connection> OpenConnection() const;

    std::function<std::string()> m_computerId;
    Options m_options;
    std::string m_shellPath;

    std::shared_ptr<Scripts::ScriptOutputs> m_outputs;
    AdHocStore m_store;
    AdHocRows m_rows;
    AdHocSending m_sending;
    // Last: it ends before what its queued results reach.
    Scripts::ScriptSender m_sender;
};
