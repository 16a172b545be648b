#include "scripts/AutomationTasks.h"

#include "common/LogManager.h"
#include "scripts/ScriptBody.h"
#include "scripts/ScriptOutputs.h"
#include "util/LogText.h"
#include "util/Process.h"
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
} // namespace

AutomationProgressQueue::AutomationProgressQueue(Sender sender)
    : AutomationProgressQueue(std::move(sender), Timing())
{
}

AutomationProgressQueue::AutomationProgressQueue(Sender sender, Timing timing)
    : m_sender(std::move(sender)), m_timing(timing), m_retryAfterSeconds(timing.initialRetryAfterSeconds)
{
}

AutomationProgressQueue::~AutomationProgressQueue()
{
    Stop();
}

void AutomationProgressQueue::Stop()
{
    std::thread sender;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        sender = std::move(m_thread);
    }
    m_wake.notify_all();
    if (sender.joinable())
        sender.join();
}

void AutomationProgressQueue::Insert(TaskProgress progress)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping)
        return;
    const TaskSerial serial = progress.serial;
    const std::string uuid = progress.scriptUuid;
    m_queue.push_back({m_nextId++, std::make_shared<const TaskProgress>(std::move(progress))});
    OVIK_LOG(debug) << "Insert " << serial.taskId << " : " << Util::LogSafeText(uuid)
                    << " into output_queue. Output queue size: " << m_queue.size();
    if (m_senderRunning)
    {
        OVIK_LOG(debug) << "Output queue thread is already running.";
        return;
    }
    // A sender that found the queue empty has ended or is about to; it takes
    // no lock on its way out, so it can be joined here.
    if (m_thread.joinable())
        m_thread.join();
    OVIK_LOG(debug) << "Output queue thread is not running...Start it...";
    m_senderRunning = true;
    m_thread = std::thread(&AutomationProgressQueue::SendLoop, this);
}

std::size_t AutomationProgressQueue::RemoveTask(const TaskSerial& serial)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t before = m_queue.size();
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [&](const Entry& entry) { return entry.progress->serial == serial; }),
                  m_queue.end());
    const std::size_t removed = before - m_queue.size();
    if (removed > 0)
        OVIK_LOG(debug) << "Successfully removed " << removed << " script(s) " << Describe(serial)
                        << " from the output queue";
    else if (m_senderRunning)
        OVIK_LOG(warning) << "Can't find script " << Describe(serial) << " in the output queue";
    return removed;
}

std::size_t AutomationProgressQueue::Size() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

bool AutomationProgressQueue::SenderRunning() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_senderRunning;
}

bool AutomationProgressQueue::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, duration, [this] { return m_stopping; });
}

bool AutomationProgressQueue::RemoveAndContinue(std::uint64_t id, const char* what)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry =
        std::find_if(m_queue.begin(), m_queue.end(), [id](const Entry& queued) { return queued.id == id; });
    if (entry != m_queue.end())
    {
        m_queue.erase(entry);
        OVIK_LOG(debug) << "Removed " << what
                        << " script from the output queue. New queue size: " << m_queue.size();
    }
    else
        OVIK_LOG(debug) << "Can't find the " << what << " script in the output queue";
    if (!m_queue.empty())
        return true;
    m_senderRunning = false;
    OVIK_LOG(debug) << "Output queue is empty. Process output queue thread will be closed...";
    return false;
}

void AutomationProgressQueue::SendLoop()
{
    // The attempts belong to the record at the front: a new front starts at 1.
    std::uint64_t attemptsOf = 0;
    int attempts = 0;
    for (;;)
    {
        if (!Pause(m_timing.beforeEachPass))
            break;
        Entry front;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty())
            {
                m_senderRunning = false;
                OVIK_LOG(debug) << "Output queue is empty. Process output queue thread will be closed...";
                return;
            }
            front = m_queue.front();
        }
        if (front.id != attemptsOf)
        {
            attemptsOf = front.id;
            attempts = 0;
        }
        const TaskProgress& progress = *front.progress;
        const std::string record = progress.scriptUuid + " " + Describe(progress.serial);
        if (progress.serial.taskId < 0 || progress.serial.executionId < 0)
        {
            OVIK_LOG(warning) << "Something wrong with script " << Util::LogSafeText(progress.scriptUuid)
                              << ". Skipping it...";
            if (!RemoveAndContinue(front.id, "invalid"))
                return;
            continue;
        }
        if (attempts >= MaxSetProgressAttempts)
        {
            OVIK_LOG(debug) << "MaxSetProgressAttempts reached (" << attempts << " attempts). Remove script "
                            << Util::LogSafeText(record) << " from the output queue";
            if (!RemoveAndContinue(front.id, "undeliverable"))
                return;
            continue;
        }

        ++attempts;
        OVIK_LOG(debug) << attempts << " attempt to send script " << Util::LogSafeText(record);
        SendAnswer answer;
        try
        {
            answer = m_sender(progress);
        }
        catch (const std::exception& error)
        {
            answer.result = SendAnswer::Failed;
            answer.error = error.what();
        }
        if (answer.result == SendAnswer::Sent)
        {
            OVIK_LOG(debug) << "Successfully sent automation script progress " << Util::LogSafeText(record);
            if (!RemoveAndContinue(front.id, "sent"))
                return;
        }
        else
        {
            if (answer.result == SendAnswer::Refused && answer.retryAfterSeconds > 0)
            {
                m_retryAfterSeconds = answer.retryAfterSeconds;
                OVIK_LOG(debug) << "Setting 'retry_after' to " << m_retryAfterSeconds << " seconds";
            }
            OVIK_LOG(error) << "Failed to send automation script progress " << Util::LogSafeText(record)
                            << ": "
                            << (answer.error.empty() ? std::string("no error message") : answer.error);
        }
        OVIK_LOG(debug) << "Sleep for " << m_retryAfterSeconds << " seconds";
        if (!Pause(m_timing.second * m_retryAfterSeconds))
            break;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_senderRunning = false;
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
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.push_back(std::move(expected));
}

bool AutomationTaskRunner::Forget(const TaskSerial& serial)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto expected = std::find_if(m_waiting.begin(), m_waiting.end(),
                                       [&](const auto& task) { return task->serial == serial; });
    if (expected == m_waiting.end())
        return false;
    const bool stopped = !(*expected)->isRunning;
    m_waiting.erase(expected);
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
            return;
        if (!running)
        {
            running = std::make_shared<Running>();
            running->serial = serial;
            running->taskId = std::to_string(serial.taskId);
        }
        m_running.push_back(running);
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
        if (status && *status != 0 && !task.continueOnError)
        {
            OVIK_LOG(warning) << "Script " << Util::LogSafeText(script.name) << " (" << sequence << " from "
                              << count << ") failed and continueOnError is No. Exit.";
            break;
        }
    }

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
    std::unique_ptr<Util::Process> process;
    try
    {
        process = std::make_unique<Util::Process>(
            body.Command(), "/tmp", Util::ProcessEnvironment{},
            [this, task](pid_t pid)
            {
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
        OVIK_LOG(error) << "Could not execute automation script shell: " << task->taskId;
        progress.exitCode = ShellNotExecutedStatus;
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
