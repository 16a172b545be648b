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
// script outputs' budgets, whatever the number of copies.
//
//   AutomationAdHoc runner(ComputerId);
//   runner.Execute("7", "e-1", "638000000000000000", "name", "uuid", text, 1000, variables); // blocks
//   runner.StopExecution("uuid", endTicks);   // from another command thread
//   runner.Stop();                            // at shutdown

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
class OutputFile;
class ScriptOutbox;
class ScriptOutputs;
} // namespace Scripts

struct AdHocScriptVariable
{
    std::int64_t id = 0;
    std::string name;
    std::string value;
    int dataType = 0; // 0 Text, 1 Number, 2 Date, 3 Boolean
    bool isOutput = false;
    // An output variable whose value the agent could not read: it goes
    // without one, and its result is marked trimmed.
    bool lost = false;
};

class AutomationAdHoc
{
  public:
    enum State
    {
        Running = 0,
        Failed = 1,
        Successful = 2,
        Stopped = 3,
    };

    struct AdHocExecution
    {
        std::string uuid;
        std::int64_t startTime = 0; // Unix seconds
        std::optional<std::int64_t> endTime;
        int state = Running;
        std::string output;
        // Set instead of output when the script outputs keep it (in memory
        // or in a file, within their budgets); the queued result shares it,
        // so a drop reaches both.
        std::shared_ptr<const Scripts::OutputFile> outputFile;
        bool outputTrimmed = false;
        int exitCode = -1;
        std::string accountId;
        std::string executionId;
        // While it waits and runs, the stored record holds no values; once it
        // ended no copy does: the output variables' values are in
        // variableValues (see VariableValues), which every copy shares.
        std::vector<AdHocScriptVariable> variables;
        // Once it ended: the variables (no values), in place of the above,
        // one list for the stored record and every queued copy (see Variables).
        std::shared_ptr<const std::vector<AdHocScriptVariable>> sharedVariables;
        std::shared_ptr<const Scripts::OutputFile> variableValues;
        pid_t pid = 0;
        // Accepted but not yet started: it waits for a place.
        bool waiting = false;
        // A stop was asked for: it ends as stopped. Stored, it is listed as
        // running until its result is kept, as every ending execution is.
        bool stopping = false;
        // When it was stored, among the executions of all scripts.
        std::uint64_t storedOrder = 0;
        // The server has the result of the ended execution.
        bool resultDelivered = false;
        // What the stored record holds in memory (see MaxStoredBytes).
        std::size_t heldBytes = 0;
        // Its row in the script outbox; 0 when none keeps it.
        std::int64_t outboxId = 0;
        // The sender's copy read back from the outbox: the values in place of variableValues.
        std::optional<std::vector<std::string>> keptValues;
        // The sender's copy of a result that ran out of attempts once and is
        // offered again: out of attempts again, it waits for the server to
        // ask for it or for the next start.
        bool offeredAgain = false;

        // One execution is one account's execution id, whatever else changed.
        bool operator==(const AdHocExecution& other) const
        {
            return accountId == other.accountId && executionId == other.executionId;
        }
    };

    static constexpr std::size_t MaxExecutionsPerScript = 5;
    // Of all scripts together: what a record holds besides its output and
    // values (ids, names, a few hundred bytes) times this stays small, however
    // many scripts the server runs.
    static constexpr std::size_t MaxStoredExecutions = 1000;
    // And what the stored records hold in memory together, their lists of
    // variables and names counted (the server chooses how many and how long),
    // bounded as the script outputs' memory is.
    static constexpr std::size_t MaxStoredBytes = 4 * 1024 * 1024;
    // The output of an execution whose script did not run.
    static constexpr const char* NotExecutedOutput = "Could not execute automation ad-hoc script shell";
    static constexpr int MaxSendAttempts = 12;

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
    // this output, so the server does not wait for it.
    void ReportRefused(const std::string& accountId, const std::string& executionId,
                       const std::string& startTicks, const std::string& uuid,
                       const std::string& output = "The agent is too busy; the execution was refused");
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
    std::map<std::string, std::list<AdHocExecution>> Executions() const;
    std::size_t QueuedResults() const;
    // Where script outputs are kept.
    std::shared_ptr<Scripts::ScriptOutputs> Outputs() const { return m_outputs; }
    // What keeps the executions until the server has their results; none without one.
    std::shared_ptr<Scripts::ScriptOutbox> Outbox() const { return m_outbox; }
    // The variables of an execution, ended or not.
    static const std::vector<AdHocScriptVariable>& Variables(const AdHocExecution& record);
    // The output variables' values of an ended execution, in the order of its
    // output variables; empty when they are not (or no longer) kept whole.
    static std::optional<std::vector<std::string>> VariableValues(const AdHocExecution& record);

    // Unix seconds of a .NET tick count text; invalid text counts as 0 ticks.
    static std::int64_t TicksToUnixSeconds(const std::string& ticks);

  private:
    void RunAdHocScript(AdHocExecution record, const std::string& script, std::int64_t maxOutputBytes);
    void OnShellStarted(AdHocExecution& record, pid_t pid);
    // Keeps the result, then queues it. False when the agent stops; a record
    // queued already is not queued twice.
    bool QueueResult(const AdHocExecution& record);
    // Queues a result kept already (its outboxId set, or 0 when not kept).
    bool QueueKept(AdHocExecution entry);
    // Under the queue's lock: queues the entry and starts the sender if none runs.
    void Enqueue(AdHocExecution entry, std::unique_lock<std::mutex>& lock);
    void StartSender(std::unique_lock<std::mutex>& lock);
    // Under m_executionsMutex: stores the record, in place of its expected one when there is one.
    void Store(const AdHocExecution& record);
    // Under m_executionsMutex: the oldest ended executions of all scripts go past MaxStoredExecutions.
    void DropOldestStored();
    void ProcessOutputQueue();
    bool SendResult(Connection& connection, const AdHocExecution& record);
    std::unique_ptr<Connection> OpenConnection() const;
    // False when the runner is stopping.
    bool Pause(std::chrono::milliseconds duration);
    // Writes the execution's row in the outbox as waiting, running or ended
    // (OutboxRecord's phases); its id, 0 when it is not kept (no outbox, a
    // failed write, past the budget: logged).
    std::int64_t Keep(const AdHocExecution& record, int phase);
    // An ended result of the outbox, stored and in the budgets as a fresh
    // one; none when it is not one, or this run stores it already.
    std::optional<AdHocExecution> Reinstate(std::int64_t id);
    // On the sender: queues the next few results an earlier run left.
    void QueueEarlierResults();
    bool EarlierResultsLeft() const;
    // On the sender: queues the next few results offered again (see ServerReached).
    void QueueOfferedAgain();
    // Under the queue's lock: whether the sender has more to offer than its queue.
    bool MoreToOffer() const;
    // An outbox that opened late holds an earlier run's results up to this
    // id: the sender offers them.
    void OfferEarlierResults(std::int64_t upTo);
    // On the sender, first: the files of an earlier version, into the
    // outbox; the highest id they were given, 0 when none.
    std::int64_t TakeOverKeptFiles();
    // Removes the record from the queue; false (the sender is to end) when the queue is empty then.
    bool RemoveFromQueue(const AdHocExecution& record, bool sent);

    std::function<std::string()> m_computerId;
    Options m_options;
    std::string m_shellPath;

    std::shared_ptr<Scripts::ScriptOutputs> m_outputs;

    mutable std::mutex m_executionsMutex;
    std::map<std::string, std::list<AdHocExecution>> m_executions;
    std::uint64_t m_lastStoredOrder = 0;

    mutable std::mutex m_outputQueueMutex;
    std::condition_variable m_wake;
    std::list<AdHocExecution> m_outputQueue;
    bool m_outputQueueThreadRunning = false;
    bool m_stopping = false;
    std::thread m_outputQueueThread;

    std::shared_ptr<Scripts::ScriptOutbox> m_outbox;
    // The sender's alone: the earlier run's results not yet queued are
    // those of ids after the first, up to the second.
    std::int64_t m_earlierResultsAfter = 0;
    std::int64_t m_earlierResultsUpTo = 0;
    bool m_keptFilesTaken = false;

    // A result that ran out of attempts: what finds it again, stored or kept.
    struct GivenUp
    {
        std::string uuid;
        std::string accountId;
        std::string executionId;
        std::int64_t outboxId = 0;
    };
    // Those that wait for an exchange with the server to succeed (at most
    // MaxStoredExecutions, the newest), and those the sender is to offer
    // again; their lock is taken after the queue's, and for no outbox.
    mutable std::mutex m_givenUpMutex;
    std::list<GivenUp> m_givenUp;
    std::list<GivenUp> m_offerAgain;
    // Set under m_outputQueueMutex, taken up by the sender: what an outbox
    // that opened late holds of the earlier run.
    std::atomic<std::int64_t> m_earlierResultsOpened{0};
    std::shared_ptr<void> m_whenOutboxOpens;
};

const char* GetAdHocExecutionStateName(int state);
