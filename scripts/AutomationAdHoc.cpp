#include "scripts/AutomationAdHoc.h"

#include "common/LogManager.h"
#include "scripts/AdHocRecords.h"
#include "scripts/AutomationTasks.h"
#include "scripts/PendingResults.h"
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
std::shared_ptr<Scripts::ScriptOutputs> OutputsOf(const AutomationAdHoc::Options& options)
{
    return options.outputs
               ? options.outputs
               : std::make_shared<Scripts::ScriptOutputs>(options.outputFolder, options.maxKeptOutputBytes);
}

std::shared_ptr<Scripts::ScriptOutbox> OutboxOf(const AutomationAdHoc::Options& options,
                                                const std::shared_ptr<Scripts::ScriptOutputs>& outputs)
{
    if (options.outbox || options.outboxFile.empty())
        return options.outbox;
    return std::make_shared<Scripts::ScriptOutbox>(options.outboxFile, outputs);
}
} // namespace

AutomationAdHoc::AutomationAdHoc(std::function<std::string()> computerId)
    : AutomationAdHoc(std::move(computerId), Options())
{
}

AutomationAdHoc::AutomationAdHoc(std::function<std::string()> computerId, Options options)
    : m_computerId(std::move(computerId)), m_options(std::move(options)),
      m_shellPath(m_options.shell.empty() ? Util::GetDefaultShell() : m_options.shell),
      m_outputs(OutputsOf(m_options)),
      m_rows(OutboxOf(m_options, m_outputs), m_outputs, m_store, m_options.resultFolder),
      m_sending{m_store, m_rows, m_computerId}, m_sender(SenderOptions())
{
    // The sender offers what an earlier run left, a few at a time: the start
    // reads none of it.
    m_sender.OfferEarlierRun(m_rows.KeptFilesLeft());
}

AutomationAdHoc::~AutomationAdHoc()
{
    Stop();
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
    if (!m_store.Begin(record))
        return;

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
    record.outboxId = m_rows.Keep(record, Scripts::OutboxRecord::Waiting);
    m_store.Expect(record);
}

void AutomationAdHoc::Forget(const std::string& accountId, const std::string& executionId,
                             const std::string& uuid)
{
    if (const auto row = m_store.Forget(accountId, executionId, uuid))
        m_rows.Remove(*row);
}

void AutomationAdHoc::ReportRefused(const std::string& accountId, const std::string& executionId,
                                    const std::string& startTicks, const std::string& uuid,
                                    const std::string& output, State state)
{
    AdHocExecution record = NewRecord(accountId, executionId, startTicks, uuid);
    record.endTime = Now();
    record.state = state;
    record.output = output;
    // Kept before it is listed as ended (see RunAdHocScript), in its
    // expected row, under the store's lock: a stop meanwhile finds it ended.
    // The row is small: no output, no values.
    if (!m_store.Refused(record, [this](const AdHocExecution& refused)
                         { return m_rows.Keep(refused, Scripts::OutboxRecord::Ended); }))
        return;
    QueueKept(std::move(record));
}

void AutomationAdHoc::RunAdHocScript(AdHocExecution record, const std::string& script,
                                     std::int64_t maxOutputBytes)
{
    OVIK_LOG(debug) << "Start new automation ad-hoc script shell (uuid=" << Util::LogSafeText(record.uuid)
                    << ")";
    // From its row as running to its row as ended, a stop waits for it.
    const Scripts::PendingResult pending;
    // Not once the stop has begun, which starts no shell and waits for no
    // more results: a running row would then be reported ended by a crash
    // (counted before the stop is looked at, so a stop that begins after
    // the look waits for this one).
    if (!Util::ProcessGroups::Stopping())
    {
        record.outboxId = m_rows.Keep(record, Scripts::OutboxRecord::Running);
        m_store.KeptIn(record);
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
    // kernel, or refused by the agent's stop before its program ran: see
    // Util::ProcessGroups::RecordFromChild) ran no script either; the process
    // layer has logged why. A shell that ran is never one: the stop ends it,
    // and it goes with its output and the status of the kill.
    if (process && process->StartFailed())
        process.reset();
    // A start refused as a stop began, the agent's or this execution's: the
    // script did not run, as for one stopped while it waited.
    const bool agentStops = !process && Util::ProcessGroups::Stopping();
    const bool stopAsked = !process && m_store.StopAsked(record);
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

    // The shell is gone: a stop from now on has nothing to end.
    if (m_store.Ending(record) && process)
        record.state = Stopped;
    // On disk before the server can see it ended: a stop from then on finds
    // the result kept, and the next start knows the execution and sends it.
    record.outboxId = m_rows.Keep(record, Scripts::OutboxRecord::Ended);
    m_store.Ended(record);
    QueueKept(std::move(record));
}

void AutomationAdHoc::OnShellStarted(AdHocExecution& record, pid_t pid)
{
    record.pid = pid;
    OVIK_LOG(debug) << "==> automation ad-hoc script (uuid=" << Util::LogSafeText(record.uuid)
                    << ") shell PID: " << pid;
    // The stop came before the shell: it still reaches the shell, and the
    // record stays stopping. The shell cannot have been reaped yet: its
    // process is still being started.
    if (m_store.Started(record, pid))
        kill(-pid, SIGTERM);
}

void AutomationAdHoc::StopExecution(const std::string& uuid, const std::string& endTicks)
{
    OVIK_LOG(debug) << "Attempt to stop automation ad-hoc execution uuid=" << Util::LogSafeText(uuid);
    auto stop = m_store.StopOldestRunning(uuid, TicksToUnixSeconds(endTicks));
    if (!stop)
        return;
    const pid_t pid = stop->pid;
    std::optional<AdHocExecution>& neverStarted = stop->neverStarted;
    if (neverStarted)
    {
        OVIK_LOG(info) << "Automation ad-hoc execution " << Describe(*neverStarted)
                       << " stopped before it started";
        // Kept before it is listed as ended: see RunAdHocScript. Running and
        // stopping, it stays stored meanwhile, and never runs.
        neverStarted->outboxId = m_rows.Keep(*neverStarted, Scripts::OutboxRecord::Ended);
        m_store.MarkStopped(*neverStarted);
        QueueKept(std::move(*neverStarted));
        return;
    }
    // Outside the lock: the grace period must not hold up the other executions.
    if (pid > 0)
        Util::Process::StopProcessGroup(pid, m_options.stopGrace);
}
