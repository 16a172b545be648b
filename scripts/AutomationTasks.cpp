#include "scripts/AutomationTasks.h"

#include "common/LogManager.h"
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

// Records an earlier run left, queued a few at a time as the sender gets to them.
constexpr std::size_t EarlierRecordsPage = 8;
// Records that ran out of attempts and wait to be offered again: the newest;
// the others wait for the next start.
constexpr std::size_t MaxGivenUp = 1000;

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
    : m_sender(std::move(sender)), m_timing(timing), m_outbox(std::move(outbox)),
      m_outputs(std::move(outputs)), m_retryAfterSeconds(timing.initialRetryAfterSeconds)
{
    if (!m_outputs)
        m_outputs = std::make_shared<ScriptOutputs>(std::filesystem::path(), 0);
    m_earlierUpTo = m_outbox ? m_outbox->LeftByEarlierRun() : 0;
    // The sender offers what an earlier run left, a few at a time: the start
    // reads none of it.
    if (m_earlierAfter < m_earlierUpTo)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_senderRunning = true;
        m_thread = std::thread(&AutomationProgressQueue::SendLoop, this);
    }
    if (m_outbox)
    {
        m_whenOutboxOpens = m_outbox->WhenOpened([this](std::int64_t upTo) { OfferEarlierRecords(upTo); });
        // It may have opened since it was asked above.
        OfferEarlierRecords(m_outbox->LeftByEarlierRun());
    }
}

void AutomationProgressQueue::OfferEarlierRecords(std::int64_t upTo)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (upTo <= 0 || m_stopping)
        return;
    m_earlierOpened = std::max(m_earlierOpened.load(), upTo);
    if (m_senderRunning)
        return;
    // A sender that found the queue empty takes no lock on its way out.
    if (m_thread.joinable())
        m_thread.join();
    m_senderRunning = true;
    m_thread = std::thread(&AutomationProgressQueue::SendLoop, this);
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

void AutomationProgressQueue::Push(TaskProgress progress)
{
    m_queue.push_back({m_nextId++, std::make_shared<const TaskProgress>(std::move(progress))});
}

void AutomationProgressQueue::QueueEarlierRecords()
{
    if (const std::int64_t opened = m_earlierOpened.exchange(0); opened > m_earlierUpTo)
        m_earlierUpTo = opened;
    std::size_t queued = 0;
    std::vector<std::int64_t> again;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const std::lock_guard<std::mutex> offered(m_givenUpMutex);
        while (!m_offerAgain.empty() && m_queue.size() + again.size() < EarlierRecordsPage)
        {
            again.push_back(m_offerAgain.front());
            m_offerAgain.pop_front();
        }
        queued = m_queue.size() + again.size();
    }
    for (const std::int64_t id : again)
        QueueRow(id, true);
    if (m_earlierAfter >= m_earlierUpTo || queued >= EarlierRecordsPage)
        return;
    const auto ids =
        m_outbox->Ended(OutboxRecord::Task, m_earlierAfter, m_earlierUpTo, EarlierRecordsPage - queued);
    m_earlierAfter = ids.empty() ? m_earlierUpTo : ids.back();
    for (const std::int64_t id : ids)
        QueueRow(id, false);
}

void AutomationProgressQueue::QueueRow(std::int64_t id, bool offeredAgain)
{
    auto row = m_outbox->Read(id);
    // Gone meanwhile: the task was stopped, or the budget took it.
    if (!row)
        return;
    {
        TaskProgress progress;
        progress.offeredAgain = offeredAgain;
        progress.serial = {row->taskId, row->taskExecutionId};
        progress.scriptUuid = std::move(row->uuid);
        progress.sequence = row->sequence;
        progress.exitCode = row->exitCode;
        progress.taskEnded = row->taskEnded;
        progress.outboxId = id;
        // Into the budgets as a copy of its row, which counts its bytes
        // already: what memory cannot hold is read from the row.
        ScriptOutputs::Capture capture(m_outputs, Described(progress));
        KeptOutput kept = capture.KeepCopy(std::move(row->output));
        progress.output = std::move(kept.text);
        progress.outputFile = std::move(kept.file);
        progress.outputTrimmed = row->trimmed;
        // A copy of its row.
        if (progress.outputFile)
            progress.outputFile->KeptElsewhere();
        const std::lock_guard<std::mutex> lock(m_mutex);
        Push(std::move(progress));
    }
}

AutomationProgressQueue::~AutomationProgressQueue()
{
    Stop();
}

void AutomationProgressQueue::Stop()
{
    m_whenOutboxOpens.reset();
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
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping)
    {
        if (progress.outboxId != 0)
            OVIK_LOG(info) << "The progress of " << Described(progress)
                           << " came while the agent stops; it is kept for the next start";
        else
            OVIK_LOG(warning) << "The progress of " << Described(progress)
                              << " came while the agent stops and could not be kept; it is not sent";
        return;
    }
    const TaskSerial serial = progress.serial;
    const std::string uuid = progress.scriptUuid;
    Push(std::move(progress));
    OVIK_LOG(debug) << "Insert " << serial.taskId << " : " << Util::LogSafeText(uuid)
                    << " into output_queue. Output queue size: " << m_queue.size();
    StartSender();
}

void AutomationProgressQueue::StartSender()
{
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

void AutomationProgressQueue::ServerReached()
{
    {
        const std::lock_guard<std::mutex> lock(m_givenUpMutex);
        if (m_givenUp.empty() && m_offerAgain.empty())
            return;
        if (!m_givenUp.empty())
            OVIK_LOG(info)
                << m_givenUp.size()
                << " automation task progress record(s) that ran out of attempts are offered again: "
                   "the server answers";
        m_offerAgain.insert(m_offerAgain.end(), m_givenUp.begin(), m_givenUp.end());
        m_givenUp.clear();
    }
    // The queue's lock may be held while a row is removed, behind the
    // outbox's vacuum: the caller does not wait. The sender at work then
    // takes them on its next pass; one that is not starts with the next call.
    const std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (lock.owns_lock() && !m_stopping)
        StartSender();
}

bool AutomationProgressQueue::MoreToOffer() const
{
    const std::lock_guard<std::mutex> lock(m_givenUpMutex);
    return m_earlierAfter < m_earlierUpTo || m_earlierOpened != 0 || !m_offerAgain.empty();
}

std::size_t AutomationProgressQueue::RemoveTask(const TaskSerial& serial)
{
    if (m_outbox)
        m_outbox->RemoveTask(serial.taskId, serial.executionId);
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

bool AutomationProgressQueue::RemoveAndContinue(std::uint64_t id, const char* what, bool forget)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry =
        std::find_if(m_queue.begin(), m_queue.end(), [id](const Entry& queued) { return queued.id == id; });
    if (entry != m_queue.end())
    {
        if (forget && m_outbox)
            m_outbox->Remove(entry->progress->outboxId);
        // Kept, it waits for an exchange with the server to succeed, once.
        else if (!forget && entry->progress->outboxId != 0 && !entry->progress->offeredAgain)
        {
            const std::lock_guard<std::mutex> offered(m_givenUpMutex);
            m_givenUp.push_back(entry->progress->outboxId);
            if (m_givenUp.size() > MaxGivenUp)
                m_givenUp.pop_front();
        }
        m_queue.erase(entry);
        OVIK_LOG(debug) << "Removed " << what
                        << " script from the output queue. New queue size: " << m_queue.size();
    }
    else
        OVIK_LOG(debug) << "Can't find the " << what << " script in the output queue";
    if (!m_queue.empty() || MoreToOffer())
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
        if (m_outbox)
            QueueEarlierRecords();
        Entry front;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty() && !MoreToOffer())
            {
                m_senderRunning = false;
                OVIK_LOG(debug) << "Output queue is empty. Process output queue thread will be closed...";
                return;
            }
            if (m_queue.empty())
                continue;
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
            if (!RemoveAndContinue(front.id, "invalid", true))
                return;
            continue;
        }
        if (attempts >= MaxSetProgressAttempts)
        {
            OVIK_LOG(warning) << "The progress of automation task script " << Util::LogSafeText(record)
                              << " is not sent after " << attempts << " attempts; "
                              << (progress.outboxId == 0 ? "it could not be kept and is lost"
                                  : progress.offeredAgain
                                      ? "it stays kept, and the next start offers it again"
                                      : "it stays kept, and is offered again once the "
                                        "server answers");
            if (!RemoveAndContinue(front.id, "undeliverable", false))
                return;
            continue;
        }

        ++attempts;
        OVIK_LOG(debug) << attempts << " attempt to send script " << Util::LogSafeText(record);
        SendAnswer answer;
        try
        {
            // A budget took the output's file: the outbox may still hold it whole.
            std::optional<TaskProgress> whole;
            if (progress.outputFile && progress.outputFile->Dropped() && m_outbox)
                if (auto row = m_outbox->Read(progress.outboxId))
                {
                    whole = progress;
                    whole->outputFile.reset();
                    whole->output = std::move(row->output);
                    // Kept without its output, the row says so.
                    whole->outputTrimmed = progress.outputTrimmed || row->trimmed;
                }
            answer = m_sender(whole ? *whole : progress);
        }
        catch (const std::exception& error)
        {
            answer.result = SendAnswer::Failed;
            answer.error = error.what();
        }
        if (answer.result == SendAnswer::Sent)
        {
            OVIK_LOG(debug) << "Successfully sent automation script progress " << Util::LogSafeText(record);
            // The server answers: what ran out of attempts goes again.
            ServerReached();
            if (!RemoveAndContinue(front.id, "sent", true))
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
        // A crash from now on is reported as this script's end.
        running->row = m_queue.Started(running->row, serial, script.uuid, sequence);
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
        progress.exitCode = ShellNotExecutedStatus;
        // Refused as the agent's stop began: the task ends here, reported
        // as one that waited at a stop is.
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
