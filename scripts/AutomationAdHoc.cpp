#include "scripts/AutomationAdHoc.h"

#include "common/LogManager.h"
#include "scripts/AdHocRecords.h"
#include "scripts/AutomationTasks.h"
#include "scripts/ScriptBody.h"
#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "soap/client/Connection.h"
#include "util/LogText.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

using namespace AdHocRecords;

namespace
{
constexpr std::uint64_t UnixEpochTicks = 621355968000000000ULL;
constexpr std::uint64_t TicksPerSecond = 10000000ULL;
} // namespace

const char* GetAdHocExecutionStateName(int state)
{
    switch (state)
    {
    case AutomationAdHoc::Running:
        return "Running";
    case AutomationAdHoc::Failed:
        return "Failed";
    case AutomationAdHoc::Successful:
        return "Successful";
    case AutomationAdHoc::Stopped:
        return "Stopped";
    default:
        return "unknown";
    }
}

AutomationAdHoc::AutomationAdHoc(std::function<std::string()> computerId)
    : AutomationAdHoc(std::move(computerId), Options())
{
}

AutomationAdHoc::AutomationAdHoc(std::function<std::string()> computerId, Options options)
    : m_computerId(std::move(computerId)), m_options(std::move(options)),
      m_shellPath(m_options.shell.empty() ? Util::GetDefaultShell() : m_options.shell)
{
    m_outputs = m_options.outputs ? m_options.outputs
                                  : std::make_shared<Scripts::ScriptOutputs>(m_options.outputFolder,
                                                                             m_options.maxKeptOutputBytes);
    m_outbox = m_options.outbox;
    if (!m_outbox && !m_options.outboxFile.empty())
        m_outbox = std::make_shared<Scripts::ScriptOutbox>(m_options.outboxFile, m_outputs);
    m_earlierResultsUpTo = m_outbox ? m_outbox->LeftByEarlierRun() : 0;
    // The sender offers what an earlier run left, a few at a time: the start
    // reads none of it.
    std::error_code ignored;
    if (EarlierResultsLeft() ||
        (!m_options.resultFolder.empty() && std::filesystem::exists(m_options.resultFolder, ignored)))
    {
        const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
        m_outputQueueThreadRunning = true;
        m_outputQueueThread = std::thread(&AutomationAdHoc::ProcessOutputQueue, this);
    }
    if (m_outbox)
    {
        m_whenOutboxOpens = m_outbox->WhenOpened([this](std::int64_t upTo) { OfferEarlierResults(upTo); });
        // It may have opened since it was asked above.
        OfferEarlierResults(m_outbox->LeftByEarlierRun());
    }
}

AutomationAdHoc::~AutomationAdHoc()
{
    Stop();
}

std::int64_t AutomationAdHoc::TicksToUnixSeconds(const std::string& ticks)
{
    // The difference wraps for ticks before 1970, as the server's own
    // conversion does.
    const auto parsed = static_cast<std::uint64_t>(std::strtoll(ticks.c_str(), nullptr, 10));
    return static_cast<std::int64_t>((parsed - UnixEpochTicks) / TicksPerSecond);
}

std::unique_ptr<Connection> AutomationAdHoc::OpenConnection() const
{
    return m_options.createConnection ? m_options.createConnection() : std::make_unique<Connection>();
}

void AutomationAdHoc::Execute(const std::string& accountId, const std::string& executionId,
                              const std::string& startTicks, const std::string& scriptName,
                              const std::string& uuid, const std::string& scriptText,
                              std::int64_t maxOutputBytes, const std::vector<AdHocScriptVariable>& variables)
{
    AdHocExecution record = NewRecord(accountId, executionId, startTicks, uuid);
    record.variables = variables;

    OVIK_LOG(debug) << "Script will be executed (uuid: " << Util::LogSafeText(uuid)
                    << ", executionId: " << Util::LogSafeText(executionId)
                    << ", script name: " << Util::LogSafeText(scriptName)
                    << ") inserted in running scripts executions list";
    // The length only: the body is the operator's business.
    OVIK_LOG(debug) << "Script " << Util::LogSafeText(uuid) << " content: " << scriptText.size() << " bytes";
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        auto& records = m_executions[uuid];
        const auto expected = FindWaiting(records, record);
        if (expected != records.end() && expected->stopping)
        {
            OVIK_LOG(info) << "Automation ad-hoc execution " << Describe(record)
                           << " was stopped before it started; it is not run";
            expected->waiting = false;
            return;
        }
        if (expected != records.end())
            record.outboxId = expected->outboxId;
        Store(record);
        OVIK_LOG(debug) << "Executions vector size for execution (uuid: " << Util::LogSafeText(uuid)
                        << ", executionId: " << Util::LogSafeText(executionId) << "): " << records.size();
    }

    // The shell sees the text up to its first NUL, as a C string would end it.
    const std::string script = scriptText.substr(0, scriptText.find('\0'));
    RunAdHocScript(std::move(record), script, std::clamp<std::int64_t>(maxOutputBytes, -1, INT32_MAX));
}

void AutomationAdHoc::Expect(const std::string& accountId, const std::string& executionId,
                             const std::string& startTicks, const std::string& uuid)
{
    AdHocExecution record = NewRecord(accountId, executionId, startTicks, uuid);
    record.waiting = true;
    // Kept from now on: a stop before it runs leaves it to the next start,
    // which answers it as stopped, not run.
    record.outboxId = Keep(record, Scripts::OutboxRecord::Waiting);
    const std::lock_guard<std::mutex> lock(m_executionsMutex);
    Store(record);
}

void AutomationAdHoc::Forget(const std::string& accountId, const std::string& executionId,
                             const std::string& uuid)
{
    AdHocExecution record;
    record.accountId = accountId;
    record.executionId = executionId;
    const std::lock_guard<std::mutex> lock(m_executionsMutex);
    const auto records = m_executions.find(uuid);
    if (records == m_executions.end())
        return;
    const auto expected = FindWaiting(records->second, record);
    if (expected != records->second.end() && !expected->stopping)
    {
        if (m_outbox)
            m_outbox->Remove(expected->outboxId);
        records->second.erase(expected);
    }
    else if (expected != records->second.end())
        expected->waiting = false;
    if (records->second.empty())
        m_executions.erase(records);
}

void AutomationAdHoc::ReportRefused(const std::string& accountId, const std::string& executionId,
                                    const std::string& startTicks, const std::string& uuid,
                                    const std::string& output)
{
    AdHocExecution record = NewRecord(accountId, executionId, startTicks, uuid);
    record.endTime = Now();
    record.state = Failed;
    record.output = output;
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        if (const auto records = m_executions.find(uuid); records != m_executions.end())
            if (const auto expected = FindWaiting(records->second, record); expected != records->second.end())
            {
                // A stop while it waited has answered the server already.
                if (expected->stopping)
                {
                    expected->waiting = false;
                    return;
                }
                record.outboxId = expected->outboxId;
            }
        // Kept before it is listed as ended (see RunAdHocScript), in its
        // expected row, under the lock: a stop meanwhile finds it ended. The
        // row is small: no output, no values.
        record.outboxId = Keep(record, Scripts::OutboxRecord::Ended);
        Store(record);
    }
    QueueKept(std::move(record));
}

void AutomationAdHoc::RunAdHocScript(AdHocExecution record, const std::string& script,
                                     std::int64_t maxOutputBytes)
{
    OVIK_LOG(debug) << "Start new automation ad-hoc script shell (uuid=" << Util::LogSafeText(record.uuid)
                    << ")";
    // From its row as running to its row as ended, a stop waits for it.
    const Scripts::PendingResult pending;
    record.outboxId = Keep(record, Scripts::OutboxRecord::Running);
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        if (AdHocExecution* stored = FindStored(m_executions, record))
            stored->outboxId = record.outboxId;
    }
    Util::ProcessEnvironment environment;
    for (const auto& variable : record.variables)
        environment.emplace(variable.name, variable.value);

    Util::Process::Supervision supervision;
    supervision.ownProcessGroup = true;
    // Enough to tell whether the output has more characters than the limit
    // once escape sequences are gone, without holding what a runaway script
    // prints. A negative limit cuts nothing. The values come apart.
    supervision.outputLimit =
        maxOutputBytes < 0
            ? Util::Process::kMaxOutputSize
            : static_cast<std::size_t>(std::min<std::int64_t>(
                  maxOutputBytes * 4 + 16, static_cast<std::int64_t>(Util::Process::kMaxOutputSize)));
    supervision.logName = "automation ad-hoc script " + record.uuid;
    Scripts::ScriptOutputs::Capture capture(m_outputs, supervision.logName);
    supervision.outputSink = capture.Sink();

    std::vector<std::string> outputNames;
    for (const auto& variable : record.variables)
        if (variable.isOutput)
            outputNames.push_back(variable.name);
    const Scripts::ScriptBody body(m_shellPath, script, supervision.logName, outputNames);
    std::unique_ptr<Util::Process> process;
    try
    {
        process = std::make_unique<Util::Process>(
            body.Command(), std::string(), environment,
            [this, &record](pid_t pid) { OnShellStarted(record, pid); }, supervision);
    }
    catch (const std::exception&)
    {
        // The process layer has logged why.
    }
    // A shell that never ran (its arguments and environment too long for the
    // kernel, say) ran no script either; the process layer has logged why.
    if (process && process->StartFailed())
        process.reset();
    // A start refused as a stop began, the agent's or this execution's: the
    // script did not run, as for one stopped while it waited.
    bool stopAsked = false;
    const bool agentStops = !process && Util::ProcessGroups::Stopping();
    if (!process)
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        const AdHocExecution* stored = FindStored(m_executions, record);
        stopAsked = stored && stored->stopping;
    }
    if (!process && (agentStops || stopAsked))
        OVIK_LOG(info) << "Automation ad-hoc execution " << Describe(record)
                       << " was stopped as its shell was to start; it did not run";
    else if (!process)
        OVIK_LOG(error) << "Could not execute automation ad-hoc script shell (uuid="
                        << Util::LogSafeText(record.uuid) << ")";

    if (process)
    {
        // One finished output at a time in memory, whatever the number of scripts.
        const auto turn = m_outputs->FinishingTurn();
        // One buffer all the way, cut and cleaned in place: the output may be 32 MiB.
        std::string raw = capture.TakeText();
        const bool outputCut = capture.Trimmed() || process->OutputTrimmed();
        const auto values = body.Values();
        std::size_t assigned = 0;
        for (auto& variable : record.variables)
        {
            if (!variable.isOutput)
                continue;
            const auto value =
                values ? values->find(variable.name) : std::map<std::string, std::string>::const_iterator();
            // Not reported: the script left it unset or unexported, so the
            // input value stands.
            if (values && value == values->end())
                continue;
            // What XML cannot carry would reach the server altered.
            std::string replaced;
            if (!values || Util::ReplaceNonXmlCharacters(value->second, replaced))
            {
                variable.lost = true;
                std::string().swap(variable.value);
                continue;
            }
            variable.value = value->second;
            if (++assigned <= MaxLoggedVariables)
                OVIK_LOG(debug) << "==> Assigning output variable " << Util::LogSafeText(variable.name)
                                << " (id: " << variable.id << "), " << variable.value.size() << " bytes";
        }
        if (assigned > MaxLoggedVariables)
            OVIK_LOG(debug) << "==> " << assigned - MaxLoggedVariables << " more output variables assigned";
        const std::string names = LostNames(record.variables, false);
        const bool valuesLost = !names.empty();
        if (valuesLost)
            OVIK_LOG(warning) << "The values of the output variables " << names
                              << " of automation ad-hoc execution " << Describe(record) << " are lost: "
                              << (values
                                      ? "they hold bytes that XML cannot carry (control characters, no UTF-8)"
                                      : "the script's shell left no whole report of them");
        bool trimmed = false;
        record.output =
            Scripts::AutomationTaskRunner::ReportedOutput(std::move(raw), maxOutputBytes, outputCut, trimmed);
        record.outputTrimmed = trimmed;
        record.exitCode = process->GetExitCode();
        record.endTime = Now();
        record.state = record.exitCode == 0 ? Successful : Failed;
        OVIK_LOG(debug) << "==> automation ad-hoc script (uuid=" << Util::LogSafeText(record.uuid)
                        << ") output trimmed: " << (trimmed ? "Yes" : "No");
        OVIK_LOG(debug) << "==> automation ad-hoc script (uuid=" << Util::LogSafeText(record.uuid)
                        << ") output: " << record.output.size() << " bytes";
        OVIK_LOG(debug) << "==> automation ad-hoc script (uuid=" << Util::LogSafeText(record.uuid)
                        << ") exit status: " << record.exitCode;
        Scripts::KeptOutput kept = capture.Keep(std::move(record.output), trimmed);
        record.output = std::move(kept.text);
        record.outputFile = std::move(kept.file);
        record.outputTrimmed = trimmed || valuesLost;
    }
    else
    {
        record.state = agentStops || stopAsked ? Stopped : Failed;
        record.output = stopAsked    ? std::string()
                        : agentStops ? Scripts::ScriptOutbox::NotStartedOutput
                                     : NotExecutedOutput;
        record.endTime = Now();
        record.exitCode = -1;
    }
    {
        // The values are kept once for every copy of the record, within the
        // budgets; the input ones served the run alone.
        std::string values = PackValues(record.variables);
        for (auto& variable : record.variables)
            std::string().swap(variable.value);
        Scripts::ScriptOutputs::Capture kept(m_outputs, supervision.logName);
        record.variableValues = kept.KeepWhole(std::move(values));
        // One list of names for the stored record and every queued copy.
        record.sharedVariables =
            std::make_shared<const std::vector<AdHocScriptVariable>>(std::move(record.variables));
        record.variables = {};
    }

    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        if (AdHocExecution* stored = FindStored(m_executions, record))
        {
            if (process && stored->stopping)
                record.state = Stopped;
            // The shell is gone: a stop from now on has nothing to end.
            stored->pid = 0;
        }
    }
    // On disk before the server can see it ended: a stop from then on finds
    // the result kept, and the next start knows the execution and sends it.
    record.outboxId = Keep(record, Scripts::OutboxRecord::Ended);
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        if (AdHocExecution* stored = FindStored(m_executions, record))
        {
            Update(*stored, record);
            // Ended, it can make room, and holds what it keeps now.
            DropOldestStored();
        }
    }
    QueueKept(std::move(record));
}

void AutomationAdHoc::OnShellStarted(AdHocExecution& record, pid_t pid)
{
    record.pid = pid;
    OVIK_LOG(debug) << "==> automation ad-hoc script (uuid=" << Util::LogSafeText(record.uuid)
                    << ") shell PID: " << pid;
    const std::lock_guard<std::mutex> lock(m_executionsMutex);
    const auto records = m_executions.find(record.uuid);
    if (records == m_executions.end())
        return;
    const auto stored = Find(records->second, record);
    if (stored == records->second.end())
        return;
    OVIK_LOG(debug) << "==> update executions list";
    if (stored->stopping)
    {
        // The stop came before the shell: it still reaches the shell, and the
        // record stays stopping.
        stored->pid = pid;
        kill(-pid, SIGTERM);
        return;
    }
    Update(*stored, record);
}

void AutomationAdHoc::StopExecution(const std::string& uuid, const std::string& endTicks)
{
    OVIK_LOG(debug) << "Attempt to stop automation ad-hoc execution uuid=" << Util::LogSafeText(uuid);
    pid_t pid = 0;
    std::optional<AdHocExecution> neverStarted;
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        const auto records = m_executions.find(uuid);
        if (records == m_executions.end())
            return;
        const auto running =
            std::find_if(records->second.begin(), records->second.end(),
                         [&](const AdHocExecution& record)
                         { return record.uuid == uuid && record.state == Running && !record.stopping; });
        if (running == records->second.end())
            return;
        OVIK_LOG(debug) << "found executionId: " << Util::LogSafeText(running->executionId)
                        << ", pid: " << running->pid
                        << ", kill automation ad-hoc execution with pid: " << running->pid;
        pid = running->pid;
        // Its shell's end reports it stopped; it is listed as running until then.
        running->stopping = true;
        // No shell will end and report it: the answer goes now.
        if (running->waiting)
        {
            neverStarted = *running;
            neverStarted->endTime = TicksToUnixSeconds(endTicks);
            neverStarted->state = Stopped;
        }
    }
    if (neverStarted)
    {
        OVIK_LOG(info) << "Automation ad-hoc execution " << Describe(*neverStarted)
                       << " stopped before it started";
        // Kept before it is listed as ended: see RunAdHocScript. Running and
        // stopping, it stays stored meanwhile, and never runs.
        neverStarted->outboxId = Keep(*neverStarted, Scripts::OutboxRecord::Ended);
        {
            const std::lock_guard<std::mutex> lock(m_executionsMutex);
            if (AdHocExecution* stored = FindStored(m_executions, *neverStarted))
            {
                stored->state = Stopped;
                stored->endTime = neverStarted->endTime;
                stored->outboxId = neverStarted->outboxId;
            }
        }
        QueueKept(std::move(*neverStarted));
        return;
    }
    // Outside the lock: the grace period must not hold up the other executions.
    if (pid > 0)
        Util::Process::StopProcessGroup(pid, m_options.stopGrace);
}
