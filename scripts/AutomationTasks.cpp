#include "scripts/AutomationTasks.h"

#include "common/LogManager.h"
#include "scripts/PendingResults.h"
#include "scripts/ScriptBody.h"
#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "util/LogText.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"

#include <algorithm>
#include <climits>
#include <csignal>

namespace Scripts
{
namespace
{
const char* YesNo(bool value)
{
    return value ? "Yes" : "No";
}

std::string Describe(const TaskSerial& serial)
{
    return "(TaskId: " + std::to_string(serial.taskId) +
           ", TaskExecutionId: " + std::to_string(serial.executionId) + ")";
}

// The server's limit as the runner uses it: never past what an int holds,
// instead of whatever narrowing would make of it. Every negative limit is -1.
std::int64_t ClampedLimit(std::int64_t limit)
{
    return std::clamp<std::int64_t>(limit, -1, INT32_MAX);
}

OutboxRecord TaskRow(const TaskSerial& serial, int phase)
{
    OutboxRecord row;
    row.kind = OutboxRecord::Task;
    row.phase = phase;
    row.taskId = serial.taskId;
    row.taskExecutionId = serial.executionId;
    return row;
}

std::string Described(const TaskProgress& progress)
{
    return "automation task script " + Util::LogSafeText(progress.scriptUuid) + " " +
           Describe(progress.serial);
}
} // namespace

namespace
{
// One progress record a task owes the server, as the one sender queues it:
// from its row, which only its delivery (or the task's stop) takes.
class TaskProgressOwed : public ScriptSender::Item
{
  public:
    TaskProgressOwed(const AutomationProgressQueue::Sender& send, std::shared_ptr<ScriptOutbox> outbox,
                     std::shared_ptr<ScriptOutputs> outputs, TaskProgress progress)
        : m_send(send), m_outbox(std::move(outbox)), m_outputs(std::move(outputs)),
          m_progress(std::make_shared<const TaskProgress>(std::move(progress)))
    {
    }

    std::string Describe() const override
    {
        return "script " + Util::LogSafeText(m_progress->scriptUuid) + " " +
               Scripts::Describe(m_progress->serial);
    }
    bool Valid() const override
    {
        return m_progress->serial.taskId >= 0 && m_progress->serial.executionId >= 0;
    }
    // Each script's progress is its own, however alike.
    bool Same(const Item&) const override { return false; }
    SendAnswer Send(Connection*) const override
    {
        // A budget took the output's file: the outbox may still hold it whole.
        if (m_progress->outputFile && m_progress->outputFile->Dropped() && m_outbox)
            if (auto row = m_outbox->Read(m_progress->outboxId))
            {
                TaskProgress whole = *m_progress;
                whole.outputFile.reset();
                whole.output = std::move(row->output);
                // Kept without its output, the row says so.
                whole.outputTrimmed = m_progress->outputTrimmed || row->trimmed;
                return m_send(whole);
            }
        return m_send(*m_progress);
    }
    void Delivered() const override { Forget(); }
    void Forget() const override
    {
        if (m_outbox)
            m_outbox->Remove(m_progress->outboxId);
    }
    std::function<ScriptSender::ItemPtr()> Again() const override
    {
        if (m_progress->outboxId == 0)
            return {};
        const AutomationProgressQueue::Sender& send = m_send;
        const std::shared_ptr<ScriptOutbox> outbox = m_outbox;
        const std::shared_ptr<ScriptOutputs> outputs = m_outputs;
        const std::int64_t id = m_progress->outboxId;
        return [&send, outbox, outputs, id]() -> ScriptSender::ItemPtr
        { return FromRow(send, outbox, outputs, id); };
    }
    void LogGivenUp(int attempts) const override
    {
        OVIK_LOG(warning) << "The progress of automation task script "
                          << Util::LogSafeText(m_progress->scriptUuid + " " +
                                               Scripts::Describe(m_progress->serial))
                          << " is not sent after " << attempts << " attempts; "
                          << (m_progress->outboxId == 0 ? "it could not be kept and is lost"
                              : offeredAgain            ? "it stays kept, and the next start offers it again"
                                                        : "it stays kept, and is offered again once the "
                                                          "server answers");
    }
    const TaskProgress& Progress() const { return *m_progress; }

    // The record of that row, a fresh one in the budgets; none when it is
    // gone (the task was stopped, or the budget took it).
    static ScriptSender::ItemPtr FromRow(const AutomationProgressQueue::Sender& send,
                                         const std::shared_ptr<ScriptOutbox>& outbox,
                                         const std::shared_ptr<ScriptOutputs>& outputs, std::int64_t id)
    {
        auto row = outbox ? outbox->Read(id) : std::nullopt;
        if (!row)
            return nullptr;
        TaskProgress progress;
        progress.serial = {row->taskId, row->taskExecutionId};
        progress.scriptUuid = std::move(row->uuid);
        progress.sequence = row->sequence;
        progress.exitCode = row->exitCode;
        progress.taskEnded = row->taskEnded;
        progress.outboxId = id;
        // Into the budgets as a copy of its row, which counts its bytes
        // already: what memory cannot hold is read from the row.
        ScriptOutputs::Capture capture(outputs, Described(progress));
        KeptOutput kept = capture.KeepCopy(std::move(row->output));
        progress.output = std::move(kept.text);
        progress.outputFile = std::move(kept.file);
        progress.outputTrimmed = row->trimmed;
        // A copy of its row.
        if (progress.outputFile)
            progress.outputFile->KeptElsewhere();
        return std::make_shared<TaskProgressOwed>(send, outbox, outputs, std::move(progress));
    }

  private:
    const AutomationProgressQueue::Sender& m_send;
    const std::shared_ptr<ScriptOutbox> m_outbox;
    const std::shared_ptr<ScriptOutputs> m_outputs;
    const std::shared_ptr<const TaskProgress> m_progress;
};
} // namespace

AutomationProgressQueue::AutomationProgressQueue(Sender sender)
    : AutomationProgressQueue(std::move(sender), Timing())
{
}

AutomationProgressQueue::AutomationProgressQueue(Sender sender, Timing timing)
    : AutomationProgressQueue(std::move(sender), timing, nullptr, nullptr)
{
}

AutomationProgressQueue::AutomationProgressQueue(Sender sender, Timing timing,
                                                 std::shared_ptr<ScriptOutbox> outbox,
                                                 std::shared_ptr<ScriptOutputs> outputs)
    : m_sendOne(std::move(sender)), m_outbox(std::move(outbox)), m_outputs(std::move(outputs)),
      m_sender(SenderOptions(timing))
{
    if (!m_outputs)
        m_outputs = std::make_shared<ScriptOutputs>(std::filesystem::path(), 0);
    // The sender offers what an earlier run left, a few at a time: the start
    // reads none of it.
    m_sender.OfferEarlierRun(false);
}

ScriptSender::Options AutomationProgressQueue::SenderOptions(const Timing& timing)
{
    ScriptSender::Options options;
    options.what = "automation task progress";
    options.beforeEachPass = timing.beforeEachPass;
    options.second = timing.second;
    options.pauseSeconds = timing.initialRetryAfterSeconds;
    options.followRetryAfter = true;
    options.outbox = m_outbox;
    options.earlierKind = OutboxRecord::Task;
    options.earlierItem = [this](std::int64_t id)
    { return TaskProgressOwed::FromRow(m_sendOne, m_outbox, m_outputs, id); };
    return options;
}

std::int64_t AutomationProgressQueue::Expect(const TaskSerial& serial)
{
    return m_outbox
               ? m_outbox->Add(TaskRow(serial, OutboxRecord::Waiting), "automation task " + Describe(serial))
               : 0;
}

std::int64_t AutomationProgressQueue::Started(std::int64_t row, const TaskSerial& serial,
                                              const std::string& uuid, int sequence)
{
    if (!m_outbox)
        return 0;
    OutboxRecord running = TaskRow(serial, OutboxRecord::Running);
    running.uuid = uuid;
    running.sequence = sequence;
    // A failed write leaves the row as it was: the next one tries it again.
    const std::int64_t id = m_outbox->Replace(row, running, "automation task " + Describe(serial));
    return id != 0 ? id : row;
}

void AutomationProgressQueue::Ended(std::int64_t row)
{
    if (m_outbox)
        m_outbox->Remove(row);
}

AutomationProgressQueue::~AutomationProgressQueue()
{
    Stop();
}

void AutomationProgressQueue::Stop()
{
    m_sender.Stop();
}

void AutomationProgressQueue::ServerReached()
{
    m_sender.ServerReached();
}

std::size_t AutomationProgressQueue::Size() const
{
    return m_sender.Size();
}

bool AutomationProgressQueue::SenderRunning() const
{
    return m_sender.Running();
}

void AutomationProgressQueue::Insert(TaskProgress progress)
{
    if (m_outbox && progress.outboxId == 0)
    {
        OutboxRecord row = TaskRow(progress.serial, OutboxRecord::Ended);
        row.uuid = progress.scriptUuid;
        row.sequence = progress.sequence;
        row.exitCode = progress.exitCode;
        row.taskEnded = progress.taskEnded;
        bool whole = true;
        // One finished output in memory at a time, as when it was read.
        const auto turn = m_outputs->FinishingTurn();
        row.output = progress.outputFile ? progress.outputFile->Read(&whole) : progress.output;
        row.trimmed =
            progress.outputTrimmed || !whole || (progress.outputFile && progress.outputFile->Dropped());
        bool kept = false;
        // Where the budget has no other room, the row takes its file's.
        std::vector<const OutputFile*> copies;
        if (progress.outputFile && whole)
            copies.push_back(progress.outputFile.get());
        progress.outboxId = m_outbox->Add(row, Described(progress), &kept, copies);
        // The file is a copy now: it makes room before those of results kept nowhere else.
        if (kept && whole && progress.outputFile)
            progress.outputFile->KeptElsewhere();
    }
    const std::int64_t kept = progress.outboxId;
    const std::string what = Described(progress);
    if (m_sender.Queue(
            std::make_shared<TaskProgressOwed>(m_sendOne, m_outbox, m_outputs, std::move(progress))))
        return;
    if (kept != 0)
        OVIK_LOG(info) << "The progress of " << what
                       << " came while the agent stops; it is kept for the next start";
    else
        OVIK_LOG(warning) << "The progress of " << what
                          << " came while the agent stops and could not be kept; it is not sent";
}

std::size_t AutomationProgressQueue::RemoveTask(const TaskSerial& serial)
{
    if (m_outbox)
        m_outbox->RemoveTask(serial.taskId, serial.executionId);
    const std::size_t removed = m_sender.RemoveIf(
        [&](const ScriptSender::Item& item)
        {
            const auto* owed = dynamic_cast<const TaskProgressOwed*>(&item);
            return owed && owed->Progress().serial == serial;
        });
    if (removed > 0)
        OVIK_LOG(debug) << "Successfully removed " << removed << " script(s) " << Describe(serial)
                        << " from the output queue";
    else if (m_sender.Running())
        OVIK_LOG(warning) << "Can't find script " << Describe(serial) << " in the output queue";
    return removed;
}

AutomationTaskRunner::AutomationTaskRunner(AutomationProgressQueue& queue)
    : AutomationTaskRunner(queue, Options())
{
}

AutomationTaskRunner::AutomationTaskRunner(AutomationProgressQueue& queue, Options options)
    : m_queue(queue), m_options(std::move(options))
{
    if (!m_options.outputs)
        m_options.outputs = std::make_shared<ScriptOutputs>(std::filesystem::path(), 0);
}

std::string AutomationTaskRunner::ReportedOutput(std::string output, std::int64_t limit, bool cutWhileRead,
                                                 bool& trimmed)
{
    // In place: the output may be tens of MB, and a copy per step would cost as much again each.
    Util::StripAnsiEscapesInPlace(output);
    // A negative limit is below every size, so the output counts as trimmed,
    // but no cut can be that short: the output stays whole.
    if (limit < 0)
    {
        trimmed = true;
        return output;
    }
    const auto maximum = static_cast<std::size_t>(ClampedLimit(limit));
    trimmed = false;
    // Characters decide whether to cut, bytes where; an output that was cut
    // while it was read is cut to the limit whatever it holds.
    if (cutWhileRead || maximum < Util::Utf8Length(output))
    {
        const std::size_t cut = Util::TruncatedUtf8Size(output, maximum);
        trimmed = cutWhileRead || cut < output.size();
        output.resize(cut);
    }
    return output;
}

void AutomationTaskRunner::Expect(const TaskSerial& serial)
{
    auto expected = std::make_shared<Running>();
    expected->serial = serial;
    expected->taskId = std::to_string(serial.taskId);
    // Kept from now on: a stop before it runs leaves it to the next start,
    // which reports it ended, not run.
    expected->row = m_queue.Expect(serial);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.push_back(std::move(expected));
}

bool AutomationTaskRunner::Forget(const TaskSerial& serial)
{
    std::int64_t row = 0;
    bool stopped = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto expected = std::find_if(m_waiting.begin(), m_waiting.end(),
                                           [&](const auto& task) { return task->serial == serial; });
        if (expected == m_waiting.end())
            return false;
        stopped = !(*expected)->isRunning;
        row = (*expected)->row;
        m_waiting.erase(expected);
    }
    m_queue.Ended(row);
    return stopped;
}

void AutomationTaskRunner::Run(const TaskSerial& serial, const AutomationTask& task)
{
    std::shared_ptr<Running> running;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto expected = std::find_if(m_waiting.begin(), m_waiting.end(),
                                           [&](const auto& waiting) { return waiting->serial == serial; });
        if (expected != m_waiting.end())
        {
            running = *expected;
            m_waiting.erase(expected);
            if (!running->isRunning)
            {
                OVIK_LOG(info) << "Task " << Describe(serial) << " was stopped before it started";
                return;
            }
        }
        if (task.scripts.empty())
        {
            if (running)
                m_queue.Ended(running->row);
            return;
        }
        if (!running)
        {
            running = std::make_shared<Running>();
            running->serial = serial;
            running->taskId = std::to_string(serial.taskId);
        }
        m_running.push_back(running);
        if (running->row == 0)
            running->row = m_queue.Expect(serial);
        OVIK_LOG(debug) << "Task " << Describe(serial) << " inserted in running tasks list";
    }
    const std::size_t count = task.scripts.size();
    OVIK_LOG(debug) << "#### Task details #### TaskId:" << running->taskId
                    << ", MaximumOutputInBytes: " << task.maximumOutputInBytes
                    << ", ContinueOnError: " << YesNo(task.continueOnError) << ", Scripts size: " << count;

    for (std::size_t i = 0; i < count; ++i)
    {
        const TaskScript& script = task.scripts[i];
        const int sequence = static_cast<int>(i + 1);
        if (!script.hasContents)
            continue;
        // The script's name and length only: its body is the operator's business.
        OVIK_LOG(debug) << "#### Script details #### Script Sequence: " << sequence
                        << ", Script Name: " << Util::LogSafeText(script.name)
                        << ", UUID: " << Util::LogSafeText(script.uuid) << ", Content: " << script.text.size()
                        << " bytes";
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!running->isRunning)
            {
                OVIK_LOG(debug) << "Task id " << running->taskId << " was stopped. Quit.";
                break;
            }
        }
        TaskProgress progress;
        progress.serial = serial;
        progress.scriptUuid = script.uuid;
        progress.sequence = sequence;
        progress.taskEnded = i + 1 == count;
        OVIK_LOG(debug) << "Setting 'TaskEnded' for script " << Util::LogSafeText(script.name) << " ("
                        << sequence << " from " << count << ") to " << YesNo(progress.taskEnded);
        const auto status =
            RunScript(running, script, std::move(progress), task.maximumOutputInBytes, task.continueOnError);
        if (!status)
            break;
        if (*status != 0 && !task.continueOnError)
        {
            OVIK_LOG(warning) << "Script " << Util::LogSafeText(script.name) << " (" << sequence << " from "
                              << count << ") failed and continueOnError is No. Exit.";
            break;
        }
    }

    m_queue.Ended(running->row);
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = std::find(m_running.begin(), m_running.end(), running);
    if (entry != m_running.end())
    {
        m_running.erase(entry);
        OVIK_LOG(debug) << "Automation task " << running->taskId << " closed";
    }
}

std::optional<int> AutomationTaskRunner::RunScript(const std::shared_ptr<Running>& task,
                                                   const TaskScript& script, TaskProgress progress,
                                                   std::int64_t limit, bool continueOnError)
{
    const std::string shell = m_options.shell.empty() ? Util::GetDefaultShell() : m_options.shell;
    OVIK_LOG(debug) << "Start new automation task shell: " << task->taskId;
    // The shell sees the text up to its first zero byte, as a C string would end it.
    const std::string text = script.text.substr(0, script.text.find('\0'));

    const std::int64_t maximum = ClampedLimit(limit);
    Util::Process::Supervision supervision;
    supervision.ownProcessGroup = true;
    // Enough to know whether the output has more characters than the limit
    // after escape sequences are removed, without holding what a runaway
    // script prints.
    supervision.outputLimit =
        maximum < 0 ? Util::Process::kMaxOutputSize
                    : static_cast<std::size_t>(std::min<std::int64_t>(
                          maximum * 4 + 16, static_cast<std::int64_t>(Util::Process::kMaxOutputSize)));
    supervision.logName = "automation task " + task->taskId + " script " + script.uuid;
    const std::shared_ptr<ScriptOutputs>& outputs = m_options.outputs;
    ScriptOutputs::Capture capture(outputs, supervision.logName);
    supervision.outputSink = capture.Sink();

    const ScriptBody body(shell, text, supervision.logName);
    // From its shell's start to its record in the outbox, a stop waits for it.
    const PendingResult pending;
    // A crash from now on is reported as this script's end; not once the
    // stop has begun, which starts no shell and waits for no more results
    // (counted before the stop is looked at, so a stop that begins after
    // the look waits for this one).
    if (!Util::ProcessGroups::Stopping())
        task->row = m_queue.Started(task->row, progress.serial, script.uuid, progress.sequence);
    std::unique_ptr<Util::Process> process;
    try
    {
        process = std::make_unique<Util::Process>(
            body.Command(), "/tmp", Util::ProcessEnvironment{},
            [this, task, &script, &progress](pid_t pid)
            {
                OVIK_LOG(debug) << "==> automation task script " << Util::LogSafeText(script.uuid) << " "
                                << Describe(progress.serial) << " shell PID: " << pid;
                const std::lock_guard<std::mutex> lock(m_mutex);
                task->pid = pid;
                // A stop that came before the shell started still reaches it.
                if (!task->isRunning)
                    kill(-pid, SIGTERM);
            },
            supervision);
    }
    catch (const std::exception&)
    {
        // The process layer has logged why.
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        task->pid = 0;
    }
    // A script whose shell never ran is still reported, so the server learns
    // that the task ended; the process layer has logged why.
    if (!process || process->StartFailed())
    {
        progress.exitCode = ShellNotExecutedStatus;
        // Refused as the agent's stop began (before its shell was made, or
        // by the shell's own look before its program ran: see
        // Util::ProcessGroups::RecordFromChild): the task ends here, reported
        // as one that waited at a stop is. A shell that ran is never one: the
        // stop ends it, and it goes with its output and the status of the kill.
        if (Util::ProcessGroups::Stopping())
        {
            OVIK_LOG(info) << "Automation task " << task->taskId << " script "
                           << Util::LogSafeText(script.uuid) << " did not start: the agent stops";
            progress.output = ScriptOutbox::NotStartedOutput;
            progress.taskEnded = true;
            m_queue.Insert(std::move(progress));
            return std::nullopt;
        }
        OVIK_LOG(error) << "Could not execute automation script shell: " << task->taskId;
        if (!continueOnError)
            progress.taskEnded = true;
        m_queue.Insert(std::move(progress));
        return ShellNotExecutedStatus;
    }

    const int status = process->GetWaitStatus();
    bool trimmed = false;
    {
        // One finished output at a time in memory, whatever the number of scripts.
        const auto turn = outputs->FinishingTurn();
        progress.output =
            ReportedOutput(capture.TakeText(), limit, process->OutputTrimmed() || capture.Trimmed(), trimmed);
        KeptOutput kept = capture.Keep(std::move(progress.output), trimmed);
        progress.output = std::move(kept.text);
        progress.outputFile = std::move(kept.file);
    }
    progress.outputTrimmed = trimmed;
    progress.exitCode = status;
    if (!continueOnError && status != 0)
        progress.taskEnded = true;
    OVIK_LOG(debug) << "--> Script Output Trimmed: " << YesNo(trimmed) << ", "
                    << (progress.outputFile ? progress.outputFile->Size() : progress.output.size())
                    << " bytes; exit status: " << status;
    m_queue.Insert(std::move(progress));
    return status;
}

std::vector<pid_t> AutomationTaskRunner::Close(const TaskSerial& serial)
{
    std::vector<pid_t> shells;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        OVIK_LOG(debug) << "Closing automation task: " << Describe(serial) << ". Total running tasks "
                        << m_running.size();
        for (auto entry = m_running.begin(); entry != m_running.end();)
        {
            const auto& task = **entry;
            if (!(task.serial == serial))
            {
                ++entry;
                continue;
            }
            (*entry)->isRunning = false;
            OVIK_LOG(debug) << "Killing running script with PID " << task.pid;
            if (task.pid > 0)
                shells.push_back(task.pid);
            entry = m_running.erase(entry);
        }
        // Those still waiting for a place never start.
        for (const auto& waiting : m_waiting)
            if (waiting->serial == serial)
                waiting->isRunning = false;
    }
    m_queue.RemoveTask(serial);
    return shells;
}

std::vector<TaskSerial> AutomationTaskRunner::RunningTasks() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<TaskSerial> serials;
    for (const auto& task : m_running)
        serials.push_back(task->serial);
    return serials;
}

void AutomationTaskRunner::StopShells(const std::vector<pid_t>& groups, std::chrono::milliseconds grace)
{
    for (const pid_t group : groups)
        Util::Process::StopProcessGroup(group, grace);
}
} // namespace Scripts
