// What an ad-hoc execution owes the server, as the one script sender queues
// it (an answer while it waits or runs, from no row; its ended result, from
// its row), and the answers to the server's requests for stored executions.
#include "common/LogManager.h"
#include "scripts/AdHocRecords.h"
#include "scripts/AutomationAdHoc.h"
#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "scripts/ScriptSender.h"
#include "soap/client/Connection.h"
#include "soap/schema/VariableOutput.h"
#include "soapH.h"
#include "util/LogText.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

using namespace AdHocRecords;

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

bool SendAdHocResult(Connection& connection, const AdHocSending& to, const AdHocExecution& sent)
{
    // A budget may have taken the output's or the values' copy: the outbox
    // may still hold them whole.
    const std::optional<AdHocExecution> fromOutbox = to.rows.Whole(sent);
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
    const auto values = record.keptValues ? record.keptValues : AdHocVariableValues(record);
    // A running execution has no values yet; an ended one whose values a
    // budget took has lost them all.
    const bool valuesDropped = !values && record.state != AdHocRunning;
    if (valuesDropped)
    {
        const std::string names = LostNames(AdHocVariables(record), true);
        if (!names.empty())
            OVIK_LOG(warning) << "The output variables " << names << " of automation ad-hoc execution "
                              << Describe(record) << " are sent without their values: they were not kept";
    }
    std::vector<std::string> names;
    std::list<ns1__AutomationScriptVariableOutput> outputs;
    ns1__ArrayOfAutomationScriptVariableOutput array;
    for (const auto& variable : AdHocVariables(record))
        if (variable.isOutput)
            names.push_back(variable.name);
    std::size_t next = 0;
    for (const auto& variable : AdHocVariables(record))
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
    return connection.setAutomationAdHocExecutionResult(to.computerId ? to.computerId() : std::string(),
                                                        record.accountId, &execution.result);
}

class AdHocOwed;
std::shared_ptr<AdHocOwed> Owed(const AdHocSending& to, AdHocExecution record, bool kept);

// What one ad-hoc execution owes the server, as the one sender queues it.
class AdHocOwed : public Scripts::ScriptSender::Item
{
  public:
    AdHocOwed(const AdHocSending& to, AdHocExecution record) : m_to(to), m_record(std::move(record)) {}

    std::string Describe() const override
    {
        return "automation ad-hoc execution " + AdHocRecords::Describe(m_record);
    }
    std::string Name() const override { return "script " + AdHocRecords::Describe(m_record); }
    bool Same(const Item& queued) const override
    {
        const auto* other = dynamic_cast<const AdHocOwed*>(&queued);
        return other && SameResult(other->m_record, m_record);
    }
    Scripts::SendAnswer Send(Connection* connection) const override
    {
        OVIK_LOG(debug) << "Automation ad-hoc execution output " << AdHocRecords::Describe(m_record)
                        << " is ready to be send (accountId=" << Util::LogSafeText(m_record.accountId)
                        << ", state=" << GetAdHocExecutionStateName(m_record.state)
                        << ", i/o variables=" << AdHocVariables(m_record).size() << ")";
        Scripts::SendAnswer answer;
        answer.result = connection && SendAdHocResult(*connection, m_to, m_record)
                            ? Scripts::SendAnswer::Sent
                            : Scripts::SendAnswer::Failed;
        return answer;
    }
    void LogGivenUp(int attempts) const override
    {
        OVIK_LOG(debug) << "MaxSetProgressAttempts reached (" << attempts
                        << " attempts). Remove automation ad-hoc execution "
                        << AdHocRecords::Describe(m_record) << " from the output queue";
        OVIK_LOG(warning) << "The result of automation ad-hoc execution " << AdHocRecords::Describe(m_record)
                          << " is not sent after " << attempts
                          << " attempts; it stays kept for the server to ask for again, "
                          << (offeredAgain ? "and the next start offers it again"
                                           : "and it is offered again once the server answers");
    }
    const AdHocExecution& Record() const { return m_record; }

  protected:
    void LogTaken() const
    {
        OVIK_LOG(debug) << "Successfully removed ad-hoc execution " << AdHocRecords::Describe(m_record)
                        << " from the automation ad-hoc output queue";
    }

    const AdHocSending& m_to;
    AdHocExecution m_record;
};

// What the server is told of an execution that waits or runs: it goes from
// no row, so its delivery takes none; nothing stays owed once it ends.
class AdHocRunningAnswer : public AdHocOwed
{
  public:
    AdHocRunningAnswer(const AdHocSending& to, AdHocExecution record)
        : AdHocOwed(to, WithoutRow(std::move(record)))
    {
    }

    void Delivered() const override { LogTaken(); }
    std::function<Scripts::ScriptSender::ItemPtr()> Again() const override { return {}; }

  private:
    static AdHocExecution WithoutRow(AdHocExecution record)
    {
        record.outboxId = 0;
        return record;
    }
};

// The ended result, from the execution's row: only its delivery takes the row.
class AdHocEndedResult : public AdHocOwed
{
  public:
    using AdHocOwed::AdHocOwed;

    void Twin(const Item& queued) const override
    {
        // One row per result: the queued one's stays.
        const auto* other = dynamic_cast<const AdHocOwed*>(&queued);
        if (other && other->Record().outboxId != m_record.outboxId)
            m_to.rows.Remove(m_record.outboxId);
    }
    void Delivered() const override
    {
        m_to.store.Delivered(m_record);
        m_to.rows.Delivered(m_record);
        LogTaken();
    }
    std::function<Scripts::ScriptSender::ItemPtr()> Again() const override
    {
        const AdHocSending& to = m_to;
        const std::string accountId = m_record.accountId, executionId = m_record.executionId;
        const std::int64_t row = m_record.outboxId;
        return [&to, accountId, executionId, row]() -> Scripts::ScriptSender::ItemPtr
        {
            std::optional<AdHocExecution> record = to.store.Find(accountId, executionId);
            // The server may have asked for it and taken it meanwhile.
            if (record && record->resultDelivered)
                return nullptr;
            // One the stored executions made room from is still kept.
            if (!record && row != 0)
                record = to.rows.Reinstate(row);
            return record ? Owed(to, std::move(*record), false) : nullptr;
        };
    }
};
std::shared_ptr<AdHocOwed> Owed(const AdHocSending& to, AdHocExecution record, bool kept)
{
    if (record.state == AdHocRunning)
        return std::make_shared<AdHocRunningAnswer>(to, std::move(record));
    // Kept before it is queued: a stop at any point afterwards finds it on
    // disk, and the next start sends it. Its row may still be there (it ran
    // out of attempts), or a budget took it.
    if (!kept && !to.rows.Contains(record.outboxId))
        record.outboxId = to.rows.Keep(record, Scripts::OutboxRecord::Ended);
    return std::make_shared<AdHocEndedResult>(to, std::move(record));
}
} // namespace

Scripts::ScriptSender::Options AutomationAdHoc::SenderOptions()
{
    Scripts::ScriptSender::Options options;
    options.what = "automation ad-hoc result";
    options.beforeEachPass = m_options.beforeEachPass;
    options.second = m_options.afterEachAttempt;
    options.pauseSeconds = 1;
    options.connect = [this] { return OpenConnection(); };
    options.outbox = m_rows.Outbox();
    options.earlierKind = Scripts::OutboxRecord::AdHoc;
    options.earlierItem = [this](std::int64_t id) -> Scripts::ScriptSender::ItemPtr
    {
        auto record = m_rows.Reinstate(id);
        return record ? Owed(m_sending, std::move(*record), true) : nullptr;
    };
    options.takeOver = [this] { return m_rows.TakeOverKeptFiles(); };
    return options;
}

void AutomationAdHoc::Stop()
{
    m_sender.Stop();
}

std::size_t AutomationAdHoc::QueuedResults() const
{
    return m_sender.Size();
}

void AutomationAdHoc::ServerReached()
{
    m_sender.ServerReached();
}

bool AutomationAdHoc::QueueResult(const AdHocExecution& record, bool kept)
{
    const auto owed = Owed(m_sending, record, kept);
    if (m_sender.Queue(owed))
        return true;
    const AdHocExecution& entry = owed->Record();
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
