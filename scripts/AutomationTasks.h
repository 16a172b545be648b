#pragma once

// Automation tasks: the scripts of a task run one after the other in a shell
// of their own process group; each finished script leaves one progress record,
// which the one script sender (ScriptSender.h, shared in kind with the
// ad-hoc results) delivers to the server in the order the scripts ended.
//
//   Scripts::AutomationProgressQueue queue(sendToServer);
//   Scripts::AutomationTaskRunner runner(queue);
//   runner.Run({12, 7}, task);                  // on a command thread, until the task ends
//   auto shells = runner.Close({12, 7});        // from the dispatcher: the task stops
//   Scripts::AutomationTaskRunner::StopShells(shells, grace); // on a thread that may block

#include "scripts/ScriptSender.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Scripts
{
class OutputFile;
class ScriptOutbox;
class ScriptOutputs;

struct TaskSerial
{
    std::int64_t taskId = 0;
    std::int64_t executionId = 0;

    bool operator==(const TaskSerial& other) const
    {
        return taskId == other.taskId && executionId == other.executionId;
    }
};

// The runner's own copy of one script of a task.
struct TaskScript
{
    std::string uuid;
    std::string name;
    std::string text;
    // A script the server sent without contents keeps its position but never runs.
    bool hasContents = true;
};

struct AutomationTask
{
    std::vector<TaskScript> scripts;
    std::int64_t maximumOutputInBytes = 0;
    bool continueOnError = false;
};

// One finished script, as SetAutomationTaskProgress reports it. The record owns
// its serial, so it may outlive the task.
struct TaskProgress
{
    TaskSerial serial;
    std::string scriptUuid;
    std::string output;
    // Set instead of output when the script outputs keep it (in memory or in
    // a file, within their budgets).
    std::shared_ptr<const OutputFile> outputFile;
    int sequence = 0;          // 1-based position in the task
    std::int64_t exitCode = 0; // the wait status word, undecoded
    bool outputTrimmed = false;
    bool taskEnded = false;
    // Its row in the script outbox; 0 when none keeps it.
    std::int64_t outboxId = 0;
    // Read back from its row after it ran out of attempts once: out of
    // attempts again, it waits for the next start.
    bool offeredAgain = false;
};

// The tasks' side of the one script sender: each record's row in the outbox;
// the sender's queue, thread, attempts, pauses and the pages of what an
// earlier run left are the ScriptSender's.
class AutomationProgressQueue
{
  public:
    using Sender = std::function<SendAnswer(const TaskProgress&)>;
    static constexpr int MaxSetProgressAttempts = ScriptSender::MaxAttempts;

    struct Timing
    {
        std::chrono::milliseconds beforeEachPass{1000};
        // The length of one second of the server's RetryAfter (tests shorten it).
        std::chrono::milliseconds second{1000};
        int initialRetryAfterSeconds = 5;
    };

    explicit AutomationProgressQueue(Sender sender);
    AutomationProgressQueue(Sender sender, Timing timing);
    // Each record is kept in the outbox until the server took it (or the
    // budget of the outputs needs its room), and what an earlier run left
    // there is sent again, a few at a time, into the outputs' budgets.
    AutomationProgressQueue(Sender sender, Timing timing, std::shared_ptr<ScriptOutbox> outbox,
                            std::shared_ptr<ScriptOutputs> outputs);
    // Stops and joins the sender; records still queued stay in the outbox.
    ~AutomationProgressQueue();
    AutomationProgressQueue(const AutomationProgressQueue&) = delete;
    AutomationProgressQueue& operator=(const AutomationProgressQueue&) = delete;

    // Keeps the record in the outbox, then queues it and starts the sender
    // when none runs; once the queue stops it is kept for the next start.
    void Insert(TaskProgress progress);
    // Drops the queued and kept records of a task (a stopped task sends no more); the count removed.
    std::size_t RemoveTask(const TaskSerial& serial);
    // The outbox's row of a task that waits for a place, then runs a script
    // (the next start reports it ended by the crash), removed when it ends;
    // each returns the row's id, 0 when none keeps it.
    std::int64_t Expect(const TaskSerial& serial);
    std::int64_t Started(std::int64_t row, const TaskSerial& serial, const std::string& uuid, int sequence);
    void Ended(std::int64_t row);
    // An exchange with the server succeeded: the kept records that ran out
    // of attempts (an outage) are offered again, once each, by the sender;
    // the caller waits for no outbox.
    void ServerReached();
    std::size_t Size() const;
    bool SenderRunning() const;
    // Ends the sender within one pause; it is not restarted.
    void Stop();

  private:
    ScriptSender::Options SenderOptions(const Timing& timing);

    Sender m_sendOne;
    std::shared_ptr<ScriptOutbox> m_outbox;
    std::shared_ptr<ScriptOutputs> m_outputs;
    // Last: it ends before what its queued records reach.
    ScriptSender m_sender;
};

class AutomationTaskRunner
{
  public:
    struct Options
    {
        // Empty: "/bin/bash" when it exists, else "/bin/sh".
        std::string shell;
        // What keeps the outputs, shared with every runner of scripts; none:
        // the runner's own, in memory within its budget.
        std::shared_ptr<ScriptOutputs> outputs;
    };

    explicit AutomationTaskRunner(AutomationProgressQueue& queue);
    AutomationTaskRunner(AutomationProgressQueue& queue, Options options);
    AutomationTaskRunner(const AutomationTaskRunner&) = delete;
    AutomationTaskRunner& operator=(const AutomationTaskRunner&) = delete;

    // Records a task before it may wait for a place, so that a stop finds it:
    // stopped before it starts, it never runs. It is listed as running once
    // its Run takes the record over.
    void Expect(const TaskSerial& serial);
    // Drops an expected task that will not run (refused, or its data could not
    // be fetched). True when a stop had ended it already: nothing more of it
    // may reach the server then.
    bool Forget(const TaskSerial& serial);
    // Runs the task to its end on the calling thread; a task without scripts is ignored.
    void Run(const TaskSerial& serial, const AutomationTask& task);
    // Marks every running task of that serial stopped (no further script starts,
    // a shell still starting is signalled as it starts) and drops its queued
    // records. Returns the process groups of the shells running now, for StopShells.
    std::vector<pid_t> Close(const TaskSerial& serial);
    std::vector<TaskSerial> RunningTasks() const;

    // SIGTERM to each group, SIGKILL to what is left after the grace period.
    static void StopShells(const std::vector<pid_t>& groups, std::chrono::milliseconds grace);

    // The output as it is reported: escape sequences and control characters
    // removed, cut to the limit (at most that many bytes, no split character)
    // when it has more characters than the limit or when reading it was cut.
    static std::string ReportedOutput(std::string output, std::int64_t limit, bool cutWhileRead,
                                      bool& trimmed);

    // The status word of a script whose shell could not be executed (exit
    // status 255): the script did not run.
    static constexpr int ShellNotExecutedStatus = 255 << 8;

  private:
    struct Running
    {
        TaskSerial serial;
        std::string taskId;
        bool isRunning = true;
        pid_t pid = 0;
        // Its row in the outbox while it waits and runs.
        std::int64_t row = 0;
    };
    // The status word of the script's shell; none when the agent's stop
    // refused its start, which ends the task.
    std::optional<int> RunScript(const std::shared_ptr<Running>& task, const TaskScript& script,
                                 TaskProgress progress, std::int64_t limit, bool continueOnError);

    AutomationProgressQueue& m_queue;
    Options m_options;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Running>> m_running;
    // Expected tasks whose Run has not begun; a stop leaves them here, marked.
    std::vector<std::shared_ptr<Running>> m_waiting;
};
} // namespace Scripts
