// The ad-hoc runner's queue of results and its one sender, and the answers
// to the server's requests for stored executions.
#include "common/LogManager.h"
#include "scripts/AdHocRecords.h"
#include "scripts/AutomationAdHoc.h"
#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "soap/client/Connection.h"
#include "soap/schema/VariableOutput.h"
#include "soapH.h"
#include "util/LogText.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

using namespace AdHocRecords;

void AutomationAdHoc::Stop()
{
    std::thread sender;
    {
        const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
        m_stopping = true;
        sender = std::move(m_outputQueueThread);
    }
    m_wake.notify_all();
    try
    {
        if (sender.joinable())
            sender.join();
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Failed to stop the automation ad-hoc output queue thread: " << error.what();
    }
}

std::size_t AutomationAdHoc::QueuedResults() const
{
    const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
    return m_outputQueue.size();
}

bool AutomationAdHoc::QueueResult(const AdHocExecution& record)
{
    {
        const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
        if (Holds(m_outputQueue, record))
        {
            OVIK_LOG(debug) << "Automation ad-hoc execution " << Describe(record) << " is queued already";
            return !m_stopping;
        }
    }
    AdHocExecution entry = record;
    // The row of an execution that waits or runs is the execution's until
    // its ended result is delivered: a crash is reported from it, and the
    // end is written into it. What the server is told meanwhile goes from
    // no row, so that its delivery takes none.
    if (record.state == Running)
        entry.outboxId = 0;
    // Kept before it is queued: a stop at any point afterwards finds it on
    // disk, and the next start sends it. Its row may still be there (it ran
    // out of attempts), or a budget took it.
    else if (!m_rows.Contains(entry.outboxId))
        entry.outboxId = m_rows.Keep(record, Scripts::OutboxRecord::Ended);
    return QueueKept(std::move(entry));
}

bool AutomationAdHoc::QueueKept(AdHocExecution entry)
{
    std::unique_lock<std::mutex> lock(m_outputQueueMutex);
    if (m_stopping)
    {
        if (entry.state == Running)
            OVIK_LOG(debug) << "The agent stops: the answer for the unended automation ad-hoc execution "
                            << Describe(entry) << " is not sent";
        else if (entry.outboxId != 0)
            OVIK_LOG(info) << "Automation ad-hoc execution " << Describe(entry)
                           << " ended while the agent stops; its result is kept for the next start";
        else
            OVIK_LOG(warning) << "Automation ad-hoc execution " << Describe(entry)
                              << " ended while the agent stops; its result is not sent";
        return false;
    }
    // Queued already, under its own row: one row per result.
    const auto queued = std::find_if(m_outputQueue.begin(), m_outputQueue.end(),
                                     [&](const AdHocExecution& other) { return SameResult(other, entry); });
    if (queued != m_outputQueue.end())
    {
        if (queued->outboxId != entry.outboxId)
            m_rows.Remove(entry.outboxId);
        return true;
    }
    Enqueue(std::move(entry), lock);
    return true;
}

void AutomationAdHoc::Enqueue(AdHocExecution entry, std::unique_lock<std::mutex>& lock)
{
    m_outputQueue.push_back(std::move(entry));
    OVIK_LOG(debug) << "Insert script " << Describe(m_outputQueue.back())
                    << " into output_queue. New queue size: " << m_outputQueue.size();
    StartSender(lock);
}

void AutomationAdHoc::ServerReached()
{
    {
        const std::lock_guard<std::mutex> lock(m_givenUpMutex);
        if (m_givenUp.empty() && m_offerAgain.empty())
            return;
        if (!m_givenUp.empty())
            OVIK_LOG(info) << m_givenUp.size()
                           << " automation ad-hoc result(s) that ran out of attempts are offered again: the "
                              "server answers";
        m_offerAgain.splice(m_offerAgain.end(), m_givenUp);
    }
    // The queue's lock may be held while a row is removed, behind the
    // outbox's vacuum: the caller does not wait. The sender at work then
    // takes them on its next pass; one that is not starts with the next call.
    std::unique_lock<std::mutex> lock(m_outputQueueMutex, std::try_to_lock);
    if (lock.owns_lock() && !m_stopping)
        StartSender(lock);
}

bool AutomationAdHoc::MoreToOffer() const
{
    const std::lock_guard<std::mutex> lock(m_givenUpMutex);
    return m_rows.EarlierLeft() || !m_offerAgain.empty();
}

void AutomationAdHoc::StartSender(std::unique_lock<std::mutex>& lock)
{
    (void)lock;
    if (m_outputQueueThreadRunning)
    {
        OVIK_LOG(debug) << "Automation ad-hoc output queue thread is already running.";
        return;
    }
    // The previous sender cleared the flag in its last locked section and
    // takes the lock no more, so it can be waited for here.
    if (m_outputQueueThread.joinable())
        m_outputQueueThread.join();
    m_outputQueueThreadRunning = true;
    OVIK_LOG(debug) << "Automation ad-hoc output queue thread is not running...Start it...";
    m_outputQueueThread = std::thread(&AutomationAdHoc::ProcessOutputQueue, this);
}

bool AutomationAdHoc::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_outputQueueMutex);
    return !m_wake.wait_for(lock, duration, [this] { return m_stopping; });
}

bool AutomationAdHoc::RemoveFromQueue(const AdHocExecution& record, bool sent)
{
    const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
    const std::size_t before = m_outputQueue.size();
    m_outputQueue.remove_if(
        [&](const AdHocExecution& queued)
        {
            if (!SameResult(queued, record))
                return false;
            // Taken: its row goes, unless it is the only copy left of what
            // the server may ask for again (the budget took the files).
            // One that ran out of attempts stays for the server's request
            // and the next start.
            if (sent)
                m_rows.Delivered(queued);
            return true;
        });
    if (m_outputQueue.size() == before)
    {
        if (sent)
            OVIK_LOG(warning) << "Can't find ad-hoc execution " << Describe(record)
                              << " in the automation ad-hoc output queue";
        else
            OVIK_LOG(debug) << "Can't find automation ad-hoc execution " << Describe(record)
                            << " in the output queue";
    }
    else if (sent)
        OVIK_LOG(debug) << "Successfully removed ad-hoc execution " << Describe(record)
                        << " from the automation ad-hoc output queue. New queue size: "
                        << m_outputQueue.size();
    else
        OVIK_LOG(debug) << "Successfully removed automation ad-hoc execution " << Describe(record)
                        << " from the output queue. New output queue size" << m_outputQueue.size();
    if (!m_outputQueue.empty() || MoreToOffer())
        return true;
    m_outputQueueThreadRunning = false;
    OVIK_LOG(debug) << "Automation ad-hoc output queue is empty. Process automation ad-hoc output queue "
                       "thread will be closed...";
    return false;
}

void AutomationAdHoc::ProcessOutputQueue()
{
    const std::unique_ptr<Connection> connection = OpenConnection();
    int attempts = 0;
    for (;;)
    {
        if (!Pause(m_options.beforeEachPass))
            break;
        QueueEarlierResults();
        QueueOfferedAgain();
        AdHocExecution record;
        {
            const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
            if (m_outputQueue.empty() && !MoreToOffer())
            {
                m_outputQueueThreadRunning = false;
                OVIK_LOG(debug) << "Automation ad-hoc output queue is empty. Process automation ad-hoc "
                                   "output queue thread will be closed...";
                return;
            }
            if (m_outputQueue.empty())
                continue;
            record = m_outputQueue.front();
        }
        OVIK_LOG(debug) << "Automation ad-hoc execution output " << Describe(record)
                        << " is ready to be send";
        if (attempts >= MaxSendAttempts)
        {
            OVIK_LOG(debug) << "MaxSetProgressAttempts reached (" << attempts
                            << " attempts). Remove automation ad-hoc execution " << Describe(record)
                            << " from the output queue";
            OVIK_LOG(warning) << "The result of automation ad-hoc execution " << Describe(record)
                              << " is not sent after " << attempts
                              << " attempts; it stays kept for the server to ask for again, "
                              << (record.offeredAgain ? "and the next start offers it again"
                                                      : "and it is offered again once the server answers");
            // An answer for one that has not ended is not owed once it ends.
            if (!record.offeredAgain && record.state != Running)
            {
                const std::lock_guard<std::mutex> lock(m_givenUpMutex);
                m_givenUp.push_back({record.uuid, record.accountId, record.executionId, record.outboxId});
                // The oldest wait for the next start, or for the server to ask.
                if (m_givenUp.size() > MaxStoredExecutions)
                    m_givenUp.pop_front();
            }
            if (!RemoveFromQueue(record, false))
                return;
            OVIK_LOG(debug) << "Continue with the next record from the automation ad-hoc output queue";
            attempts = 0;
            continue;
        }

        ++attempts;
        OVIK_LOG(debug) << attempts << " attempt to send automation ad-hoc execution (uuid="
                        << Util::LogSafeText(record.uuid)
                        << ", executionId=" << Util::LogSafeText(record.executionId)
                        << ", accountId=" << Util::LogSafeText(record.accountId)
                        << ", state=" << GetAdHocExecutionStateName(record.state)
                        << ", i/o variables=" << Variables(record).size() << ")";
        bool sent = false;
        try
        {
            sent = connection && SendResult(*connection, record);
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(error) << "Failed sent ad-hoc execution result " << Describe(record) << ": "
                            << error.what();
        }
        if (sent)
        {
            OVIK_LOG(debug) << "Successfully sent automation ad-hoc execution result " << Describe(record);
            if (record.state != Running)
                m_store.Delivered(record);
            // The server answers: what ran out of attempts goes again.
            ServerReached();
            if (!RemoveFromQueue(record, true))
                return;
            attempts = 0;
        }
        else
            OVIK_LOG(warning) << "Failed to send automation ad-hoc execution result " << Describe(record);
        OVIK_LOG(debug)
            << "Sleep for "
            << std::chrono::duration_cast<std::chrono::seconds>(m_options.afterEachAttempt).count()
            << " seconds...";
        if (!Pause(m_options.afterEachAttempt))
            break;
    }
    const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
    m_outputQueueThreadRunning = false;
    if (!m_outputQueue.empty())
        OVIK_LOG(warning) << "The agent stops: " << m_outputQueue.size()
                          << " automation ad-hoc execution result(s) not sent; those kept on disk go after "
                             "the next start";
}

void AutomationAdHoc::QueueEarlierResults()
{
    std::size_t room = 0;
    {
        const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
        room = m_outputQueue.size() < AdHocRows::Page ? AdHocRows::Page - m_outputQueue.size() : 0;
    }
    for (auto& record : m_rows.NextEarlier(room))
    {
        std::unique_lock<std::mutex> lock(m_outputQueueMutex);
        if (!Holds(m_outputQueue, record))
            Enqueue(std::move(record), lock);
    }
}

void AutomationAdHoc::QueueOfferedAgain()
{
    std::list<GivenUp> page;
    {
        const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
        const std::lock_guard<std::mutex> offered(m_givenUpMutex);
        while (!m_offerAgain.empty() && m_outputQueue.size() + page.size() < AdHocRows::Page)
            page.splice(page.end(), m_offerAgain, m_offerAgain.begin());
    }
    for (const GivenUp& owed : page)
    {
        std::optional<AdHocExecution> record = m_store.Find(owed.accountId, owed.executionId);
        // The server may have asked for it and taken it meanwhile.
        if (record && record->resultDelivered)
            continue;
        // One the stored executions made room from is still kept.
        if (!record && owed.outboxId != 0)
            record = m_rows.Reinstate(owed.outboxId);
        if (!record)
            continue;
        record->offeredAgain = true;
        QueueResult(*record);
    }
}

namespace
{
// The SOAP records of one execution; every pointer they hold points into this object.
struct ExecutionRecord
{
    ExecutionRecord(const AutomationAdHoc::AdHocExecution& record, std::string text)
        : id(record.executionId), uuid(record.uuid), output(std::move(text)),
          endTime(record.endTime.value_or(0))
    {
        Fill(result, record);
        result.Output = &output;
        result.ExitCode = record.exitCode;
        result.OutputTrimmed = record.outputTrimmed;
    }

    template <typename Record> void Fill(Record& target, const AutomationAdHoc::AdHocExecution& record)
    {
        target.Id = &id;
        target.ScriptUUID = &uuid;
        target.StartTime = static_cast<time_t>(record.startTime);
        target.EndTime = record.endTime ? &endTime : nullptr;
        target.State = record.state >= AutomationAdHoc::Running && record.state <= AutomationAdHoc::Stopped
                           ? static_cast<ns1__AutomationAdHocScriptExecutionState>(record.state)
                           : ns1__AutomationAdHocScriptExecutionState__Failed;
        target.ExecutingAsUser = false;
    }

    ExecutionRecord(const ExecutionRecord&) = delete;
    ExecutionRecord& operator=(const ExecutionRecord&) = delete;

    std::string id, uuid, output;
    time_t endTime;
    ns1__AutomationAdHocExecutionResult result;
};
} // namespace

bool AutomationAdHoc::SendResult(Connection& connection, const AdHocExecution& sent)
{
    // A budget may have taken the output's or the values' copy: the outbox
    // may still hold them whole.
    const std::optional<AdHocExecution> fromOutbox = m_rows.Whole(sent);
    const AdHocExecution& record = fromOutbox ? *fromOutbox : sent;
    bool whole = true;
    ExecutionRecord execution(record, record.outputFile ? record.outputFile->Read(&whole) : record.output);
    // A budget may have taken the output since, or its file may read short:
    // the record and its queued result answer alike, never as whole.
    if (record.outputFile && record.outputFile->Dropped())
    {
        execution.result.OutputTrimmed = true;
        execution.output.clear();
    }
    if (!whole)
        execution.result.OutputTrimmed = true;
    const auto values = record.keptValues ? record.keptValues : VariableValues(record);
    // A running execution has no values yet; an ended one whose values a
    // budget took has lost them all.
    const bool valuesDropped = !values && record.state != Running;
    if (valuesDropped)
    {
        const std::string names = LostNames(Variables(record), true);
        if (!names.empty())
            OVIK_LOG(warning) << "The output variables " << names << " of automation ad-hoc execution "
                              << Describe(record) << " are sent without their values: they were not kept";
    }
    std::vector<std::string> names;
    std::list<ns1__AutomationScriptVariableOutput> outputs;
    ns1__ArrayOfAutomationScriptVariableOutput array;
    for (const auto& variable : Variables(record))
        if (variable.isOutput)
            names.push_back(variable.name);
    std::size_t next = 0;
    for (const auto& variable : Variables(record))
    {
        if (!variable.isOutput)
            continue;
        ns1__AutomationScriptVariableOutput& output = outputs.emplace_back();
        output.Id = variable.id;
        output.Name = &names[next++];
        output.DataType = variable.dataType >= 0 && variable.dataType <= 3
                              ? static_cast<ns1__ScriptVariableDataType>(variable.dataType)
                              : ns1__ScriptVariableDataType__Text;
        array.AutomationScriptVariableOutput.push_back(&output);
        // What the agent lost goes without a value element: an empty one
        // would say the script left it empty.
        if (variable.lost || valuesDropped)
        {
            execution.result.OutputTrimmed = true;
            continue;
        }
        static const std::string none;
        const std::string& value = values ? (*values)[next - 1] : none;
        if (next <= MaxLoggedVariables)
            OVIK_LOG(debug) << "==> Making output variable " << Util::LogSafeText(variable.name)
                            << " (id: " << variable.id << "), " << value.size() << " bytes";
        if (!Soap::SetVariableOutputValue(connection.soapContext(), output, value))
            return false;
    }
    execution.result.VariableOutputs = &array;
    return connection.setAutomationAdHocExecutionResult(m_computerId ? m_computerId() : std::string(),
                                                        record.accountId, &execution.result);
}

void AutomationAdHoc::SendExecutions(const std::string& accountId)
{
    OVIK_LOG(debug) << "Send automation ad-hoc execution thread started";
    const std::vector<AdHocExecution> copies = m_store.Copies();

    std::list<ExecutionRecord> records;
    std::vector<ns1__AutomationAdHocExecution> executions(copies.size());
    ns1__ArrayOfAutomationAdHocExecution array;
    for (std::size_t i = 0; i < copies.size(); ++i)
    {
        // The list carries no output.
        ExecutionRecord& record = records.emplace_back(copies[i], std::string());
        record.Fill(executions[i], copies[i]);
        array.AutomationAdHocExecution.push_back(&executions[i]);
    }
    ns1__AutomationAdHocExecutions report;
    report.Executions = &array;
    const long long account = std::strtoll(accountId.c_str(), nullptr, 10);
    report.AccountId = static_cast<int>(std::clamp<long long>(account, INT_MIN, INT_MAX));

    const auto connection = OpenConnection();
    if (!connection)
        return;
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        if (connection->setAutomationAdHocExecutions(m_computerId ? m_computerId() : std::string(), &report))
            return;
        OVIK_LOG(debug) << "Failed to send automation ad-hoc executions: " << connection->getLastError();
    }
    OVIK_LOG(error) << "Failed 3 times to send automation ad-hoc executions: " << connection->getLastError();
}

void AutomationAdHoc::SendExecutionResult(const std::string& accountId, const std::string& executionId)
{
    OVIK_LOG(debug) << "Send automation ad-hoc execution result thread started";
    // Copied under the store's lock and sent after it: a slow server must not
    // hold up the executions that store their records. One this run has not
    // stored (an earlier run's, not yet offered again) is answered from the outbox.
    std::optional<AdHocExecution> found = m_store.Find(accountId, executionId);
    if (!found)
        found = m_rows.ReinstateKept(accountId, executionId);
    if (!found)
        return;
    // The single sender answers it, one result in memory at a time: the
    // request holds no place of the command lanes while a slow server takes it.
    QueueResult(*found);
}
