#include "scripts/AutomationAdHoc.h"

#include "common/LogManager.h"
#include "scripts/AutomationTasks.h"
#include "scripts/ScriptBody.h"
#include "scripts/ScriptOutputs.h"
#include "soap/client/Connection.h"
#include "soap/schema/VariableOutput.h"
#include "soapH.h"
#include "util/AtomicFile.h"
#include "util/LogText.h"
#include "util/Process.h"
#include "util/StringUtils.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
// Makes the shell, however the script ends, print a NUL byte, its exported
// environment, from which the output variables are read, and a NUL byte once
// that listing is whole (printenv cannot run when a value is longer than the
// kernel takes for one environment entry).
constexpr const char* ScriptWrapper = "trap 'printf \"\\0\"; printenv && printf \"\\0\"' EXIT\n";

constexpr std::uint64_t UnixEpochTicks = 621355968000000000ULL;
constexpr std::uint64_t TicksPerSecond = 10000000ULL;

// Room in the captured output for the environment listing after the script's
// own output, so that a small output limit does not cost the output variables.
constexpr std::int64_t EnvironmentAllowance = 4 * 1024 * 1024;

std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Describe(const AutomationAdHoc::AdHocExecution& record)
{
    return "(uuid=" + Util::LogSafeText(record.uuid) +
           ", executionId=" + Util::LogSafeText(record.executionId) + ")";
}

// Per-variable log lines of one execution; a server that sends thousands of
// variables gets a count for the rest.
constexpr std::size_t MaxLoggedVariables = 20;

// The names of the output variables that go without a value, for a warning.
std::string LostNames(const std::vector<AdHocScriptVariable>& variables, bool allOutputs)
{
    std::string names;
    std::size_t count = 0;
    for (const auto& variable : variables)
    {
        if (!variable.isOutput || !(allOutputs || variable.lost))
            continue;
        if (++count <= MaxLoggedVariables)
            names.append(count > 1 ? ", " : "").append(Util::LogSafeText(variable.name));
    }
    if (count > MaxLoggedVariables)
        names.append(" and ").append(std::to_string(count - MaxLoggedVariables)).append(" more");
    return names;
}

// Splits what the shell prints: the script's own output goes to the capture,
// the environment listing after it is held here, whole or not at all. So a
// capture cut for want of a folder costs the output, not the values.
class ListingReader
{
  public:
    explicit ListingReader(Scripts::ScriptOutputs::Capture& capture) : m_capture(capture) {}

    void Append(const char* data, std::size_t size)
    {
        if (!m_separated)
        {
            const char* end = static_cast<const char*>(std::memchr(data, '\0', size));
            const std::size_t own = end ? static_cast<std::size_t>(end - data) : size;
            m_capture.Append(data, own);
            if (!end)
                return;
            m_separated = true;
            data += own + 1;
            size -= own + 1;
        }
        if (m_rest.size() + size > EnvironmentAllowance)
        {
            m_overflow = true;
            std::string().swap(m_rest);
        }
        if (!m_overflow)
            m_rest.append(data, size);
    }

    bool Separated() const { return m_separated; }
    // The listing when the shell printed the output, a NUL, the listing and
    // a NUL, and nothing else: a script that prints NUL bytes of its own
    // leaves more, a listing cut or not printed leaves no NUL at its end.
    std::optional<std::string> Listing()
    {
        if (m_overflow || m_rest.empty() || m_rest.find('\0') != m_rest.size() - 1)
            return std::nullopt;
        m_rest.pop_back();
        return std::move(m_rest);
    }

  private:
    Scripts::ScriptOutputs::Capture& m_capture;
    bool m_separated = false;
    bool m_overflow = false;
    std::string m_rest;
};

// The name=value lines of the environment listing; the first value of a name counts.
std::map<std::string, std::string> EnvironmentListing(const std::string& listing)
{
    std::map<std::string, std::string> values;
    for (const std::string& line : Util::SplitString(listing, '\n'))
    {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            values.emplace(line, line);
        else
            values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return values;
}

std::list<AutomationAdHoc::AdHocExecution>::iterator Find(std::list<AutomationAdHoc::AdHocExecution>& records,
                                                          const AutomationAdHoc::AdHocExecution& record)
{
    return std::find(records.begin(), records.end(), record);
}

// The stored record of an execution; none when it is not stored.
AutomationAdHoc::AdHocExecution*
FindStored(std::map<std::string, std::list<AutomationAdHoc::AdHocExecution>>& executions,
           const AutomationAdHoc::AdHocExecution& record)
{
    const auto records = executions.find(record.uuid);
    if (records == executions.end())
        return nullptr;
    const auto stored = Find(records->second, record);
    return stored == records->second.end() ? nullptr : &*stored;
}

std::list<AutomationAdHoc::AdHocExecution>::iterator
FindWaiting(std::list<AutomationAdHoc::AdHocExecution>& records,
            const AutomationAdHoc::AdHocExecution& record)
{
    return std::find_if(records.begin(), records.end(),
                        [&](const AutomationAdHoc::AdHocExecution& stored)
                        { return stored.waiting && stored == record; });
}

// A record of one execution that has not run.
AutomationAdHoc::AdHocExecution NewRecord(const std::string& accountId, const std::string& executionId,
                                          const std::string& startTicks, const std::string& uuid)
{
    AutomationAdHoc::AdHocExecution record;
    record.uuid = uuid;
    record.startTime = AutomationAdHoc::TicksToUnixSeconds(startTicks);
    record.accountId = accountId;
    record.executionId = executionId;
    return record;
}

std::size_t OutputSize(const AutomationAdHoc::AdHocExecution& record)
{
    return record.outputFile ? record.outputFile->Size() : record.output.size();
}

// One result of one execution: a running one asked for by the server and its
// end are two.
bool SameResult(const AutomationAdHoc::AdHocExecution& one, const AutomationAdHoc::AdHocExecution& other)
{
    return one == other && one.state == other.state;
}

bool Holds(const std::list<AutomationAdHoc::AdHocExecution>& queue,
           const AutomationAdHoc::AdHocExecution& record)
{
    return std::any_of(queue.begin(), queue.end(),
                       [&](const AutomationAdHoc::AdHocExecution& entry)
                       { return SameResult(entry, record); });
}

// Whether a stored execution can make room: ended, and its result delivered
// or not as asked.
bool Droppable(const AutomationAdHoc::AdHocExecution& record, bool delivered)
{
    return !record.waiting && record.state != AutomationAdHoc::Running && record.resultDelivered == delivered;
}

// What a text holds beyond its object.
std::size_t HeapBytes(const std::string& text)
{
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

// What a stored record holds in memory, its variable list and names counted
// (a list shared with its queued result once, here); its output and values
// are counted where they are kept.
std::size_t HeldBytes(const AutomationAdHoc::AdHocExecution& record)
{
    std::size_t bytes = sizeof(record) + HeapBytes(record.uuid) + HeapBytes(record.executionId) +
                        HeapBytes(record.accountId) + HeapBytes(record.output);
    for (const auto* list : {&record.variables, record.sharedVariables.get()})
        if (list)
        {
            bytes += list->capacity() * sizeof(AdHocScriptVariable);
            for (const auto& variable : *list)
                bytes += HeapBytes(variable.name) + HeapBytes(variable.value);
        }
    return bytes;
}

// The stored record takes the execution's news, keeps its place among the
// stored ones, and holds no values of its own: the running execution holds
// them, and once it ended they are kept within the budgets.
void Update(AutomationAdHoc::AdHocExecution& stored, const AutomationAdHoc::AdHocExecution& record)
{
    const std::uint64_t order = stored.storedOrder;
    stored = record;
    stored.storedOrder = order;
    for (auto& variable : stored.variables)
        std::string().swap(variable.value);
    stored.heldBytes = HeldBytes(stored);
}

// The values of the output variables, each with its length before it.
std::string PackValues(const std::vector<AdHocScriptVariable>& variables)
{
    std::size_t size = 0;
    for (const auto& variable : variables)
        if (variable.isOutput)
            size += 21 + variable.value.size();
    std::string packed;
    packed.reserve(size);
    for (const auto& variable : variables)
        if (variable.isOutput)
            packed.append(std::to_string(variable.value.size())).append(1, ':').append(variable.value);
    return packed;
}

// A kept result's file: a header line, then each field as its length, a
// colon and its bytes.
constexpr const char* KeptResultHeader = "ovik ad-hoc result 1\n";
constexpr const char* KeptResultSuffix = ".result";

void PutField(std::string& file, const std::string& field)
{
    file.append(std::to_string(field.size())).append(1, ':').append(field);
}

class FieldReader
{
  public:
    explicit FieldReader(const std::string& text) : m_text(text) {}

    std::optional<std::string> Text()
    {
        const std::size_t colon = m_text.find(':', m_at);
        if (colon == std::string::npos || colon == m_at || colon - m_at > 20)
            return std::nullopt;
        for (std::size_t digit = m_at; digit < colon; ++digit)
            if (m_text[digit] < '0' || m_text[digit] > '9')
                return std::nullopt;
        const unsigned long long size = std::strtoull(m_text.c_str() + m_at, nullptr, 10);
        if (size > m_text.size() - colon - 1)
            return std::nullopt;
        m_at = colon + 1 + size;
        return m_text.substr(colon + 1, size);
    }

    std::optional<long long> Number()
    {
        const auto text = Text();
        if (!text || text->empty() || text->size() > 20)
            return std::nullopt;
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(text->c_str(), &end, 10);
        if (errno != 0 || *end != '\0')
            return std::nullopt;
        return value;
    }

    bool AtEnd() const { return m_at == m_text.size(); }

  private:
    const std::string& m_text;
    std::size_t m_at = std::strlen(KeptResultHeader);
};

// The number of a kept result's file name; 0 when it is not one.
std::uint64_t KeptResultNumber(const std::string& name)
{
    const std::size_t suffix = name.size() - std::min(name.size(), std::strlen(KeptResultSuffix));
    if (suffix == 0 || suffix > 19 || name.compare(suffix, std::string::npos, KeptResultSuffix) != 0 ||
        name.find_first_not_of("0123456789") != suffix)
        return 0;
    return std::strtoull(name.c_str(), nullptr, 10);
}

// A kept result as it was written; none when the file is not one whole.
std::optional<AutomationAdHoc::AdHocExecution> ParseKeptResult(const std::string& file)
{
    if (file.rfind(KeptResultHeader, 0) != 0)
        return std::nullopt;
    FieldReader reader(file);
    AutomationAdHoc::AdHocExecution record;
    const auto uuid = reader.Text(), executionId = reader.Text(), accountId = reader.Text();
    const auto start = reader.Number();
    const auto end = reader.Text();
    const auto state = reader.Number(), exitCode = reader.Number(), trimmed = reader.Number();
    auto output = reader.Text();
    const auto count = reader.Number();
    if (!uuid || !executionId || !accountId || !start || !end || !state || !exitCode || !trimmed || !output ||
        !count || *count < 0 || *state < AutomationAdHoc::Failed || *state > AutomationAdHoc::Stopped)
        return std::nullopt;
    record.uuid = *uuid;
    record.executionId = *executionId;
    record.accountId = *accountId;
    record.startTime = *start;
    if (!end->empty())
    {
        char* last = nullptr;
        record.endTime = std::strtoll(end->c_str(), &last, 10);
        if (*last != '\0')
            return std::nullopt;
    }
    record.state = static_cast<int>(*state);
    record.exitCode = static_cast<int>(std::clamp<long long>(*exitCode, INT_MIN, INT_MAX));
    record.outputTrimmed = *trimmed != 0;
    record.output = std::move(*output);
    for (long long n = 0; n < *count; ++n)
    {
        AdHocScriptVariable variable;
        const auto id = reader.Number();
        auto name = reader.Text();
        const auto dataType = reader.Number(), isOutput = reader.Number(), lost = reader.Number();
        if (!id || !name || !dataType || !isOutput || !lost)
            return std::nullopt;
        variable.id = *id;
        variable.name = std::move(*name);
        variable.dataType = static_cast<int>(std::clamp<long long>(*dataType, INT_MIN, INT_MAX));
        variable.isOutput = *isOutput != 0;
        variable.lost = *lost != 0;
        if (variable.isOutput)
        {
            auto value = reader.Text();
            if (!value)
                return std::nullopt;
            variable.value = std::move(*value);
        }
        record.variables.push_back(std::move(variable));
    }
    if (!reader.AtEnd())
        return std::nullopt;
    return record;
}
} // namespace

const std::vector<AdHocScriptVariable>& AutomationAdHoc::Variables(const AdHocExecution& record)
{
    return record.sharedVariables ? *record.sharedVariables : record.variables;
}

std::optional<std::vector<std::string>> AutomationAdHoc::VariableValues(const AdHocExecution& record)
{
    std::size_t outputs = 0;
    for (const auto& variable : Variables(record))
        outputs += variable.isOutput ? 1 : 0;
    std::vector<std::string> values;
    if (outputs == 0)
        return values;
    if (!record.variableValues || record.variableValues->Dropped())
        return std::nullopt;
    bool whole = false;
    const std::string packed = record.variableValues->Read(&whole);
    if (!whole)
        return std::nullopt;
    std::size_t at = 0;
    while (values.size() < outputs)
    {
        const std::size_t colon = packed.find(':', at);
        if (colon == std::string::npos || colon == at || colon - at > 20)
            return std::nullopt;
        const unsigned long long size = std::strtoull(packed.c_str() + at, nullptr, 10);
        if (size > packed.size() - colon - 1)
            return std::nullopt;
        values.push_back(packed.substr(colon + 1, size));
        at = colon + 1 + size;
    }
    if (at != packed.size())
        return std::nullopt;
    return values;
}

namespace
{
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
    RestoreKeptResults();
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
        Store(record);
        OVIK_LOG(debug) << "Executions vector size for execution (uuid: " << Util::LogSafeText(uuid)
                        << ", executionId: " << Util::LogSafeText(executionId) << "): " << records.size();
    }

    // The shell sees the text up to its first NUL, as a C string would end it.
    const std::string script = ScriptWrapper + scriptText.substr(0, scriptText.find('\0'));
    RunAdHocScript(std::move(record), script, std::clamp<std::int64_t>(maxOutputBytes, -1, INT32_MAX));
}

void AutomationAdHoc::Store(const AdHocExecution& record)
{
    auto& records = m_executions[record.uuid];
    const auto expected = FindWaiting(records, record);
    if (expected != records.end())
        Update(*expected, record);
    else
    {
        records.emplace_back();
        Update(records.back(), record);
        records.back().storedOrder = ++m_lastStoredOrder;
    }
    // Room is made from ended executions alone: one that waits or runs is
    // still to be stopped and reported, and one stopped before it started must
    // be found when its turn comes, or it would run. The command queue bounds
    // them. Those whose result the server has go first: the server may ask
    // again for one whose result it never got.
    for (const bool delivered : {true, false})
        for (auto next = records.begin(); records.size() > MaxExecutionsPerScript && next != records.end();)
        {
            if (!Droppable(*next, delivered))
            {
                ++next;
                continue;
            }
            OVIK_LOG(info) << "The stored automation ad-hoc execution " << Describe(*next)
                           << " is dropped with its " << OutputSize(*next)
                           << " bytes of output: " << MaxExecutionsPerScript << " are kept per script";
            next = records.erase(next);
        }
    DropOldestStored();
}

void AutomationAdHoc::DropOldestStored()
{
    std::size_t stored = 0, held = 0;
    for (const auto& entry : m_executions)
    {
        stored += entry.second.size();
        for (const auto& record : entry.second)
            held += record.heldBytes;
    }
    while (stored > MaxStoredExecutions || held > MaxStoredBytes)
    {
        // The oldest ended one, one whose result the server has first; what
        // waits or runs stays, as above.
        auto oldestScript = m_executions.end();
        std::list<AdHocExecution>::iterator oldest;
        for (const bool delivered : {true, false})
        {
            if (oldestScript != m_executions.end())
                break;
            for (auto script = m_executions.begin(); script != m_executions.end(); ++script)
                for (auto record = script->second.begin(); record != script->second.end(); ++record)
                    if (Droppable(*record, delivered) &&
                        (oldestScript == m_executions.end() || record->storedOrder < oldest->storedOrder))
                    {
                        oldestScript = script;
                        oldest = record;
                    }
        }
        if (oldestScript == m_executions.end())
            return;
        OVIK_LOG(info) << "The stored automation ad-hoc execution " << Describe(*oldest)
                       << " is dropped with its " << OutputSize(*oldest) << " bytes of output: "
                       << (stored > MaxStoredExecutions
                               ? std::to_string(MaxStoredExecutions) + " are kept of all scripts"
                               : "the stored executions hold " + std::to_string(held) + " bytes of at most " +
                                     std::to_string(MaxStoredBytes));
        held -= oldest->heldBytes;
        oldestScript->second.erase(oldest);
        if (oldestScript->second.empty())
            m_executions.erase(oldestScript);
        --stored;
    }
}

void AutomationAdHoc::Expect(const std::string& accountId, const std::string& executionId,
                             const std::string& startTicks, const std::string& uuid)
{
    AdHocExecution record = NewRecord(accountId, executionId, startTicks, uuid);
    record.waiting = true;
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
        records->second.erase(expected);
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
    // A stop while it waited has answered the server already.
    const auto stoppedMeanwhile = [&]
    {
        const auto records = m_executions.find(uuid);
        if (records == m_executions.end())
            return false;
        const auto expected = FindWaiting(records->second, record);
        if (expected == records->second.end() || !expected->stopping)
            return false;
        expected->waiting = false;
        return true;
    };
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        if (stoppedMeanwhile())
            return;
    }
    // Kept before it is listed as ended: see RunAdHocScript.
    const std::uint64_t kept = KeepResult(record);
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        if (stoppedMeanwhile())
        {
            ForgetKeptResult(kept);
            return;
        }
        Store(record);
    }
    record.keptResult = kept;
    QueueKept(std::move(record));
}

void AutomationAdHoc::RunAdHocScript(AdHocExecution record, const std::string& script,
                                     std::int64_t maxOutputBytes)
{
    OVIK_LOG(debug) << "Start new automation ad-hoc script shell (uuid=" << Util::LogSafeText(record.uuid)
                    << ")";
    Util::ProcessEnvironment environment;
    for (const auto& variable : record.variables)
        environment.emplace(variable.name, variable.value);

    Util::Process::Supervision supervision;
    supervision.ownProcessGroup = true;
    // Enough to tell whether the output has more characters than the limit
    // once escape sequences are gone, plus the environment listing, without
    // holding what a runaway script prints.
    // A negative limit cuts nothing.
    supervision.outputLimit = maxOutputBytes < 0
                                  ? Util::Process::kMaxOutputSize
                                  : static_cast<std::size_t>(std::min<std::int64_t>(
                                        maxOutputBytes * 4 + 16 + EnvironmentAllowance,
                                        static_cast<std::int64_t>(Util::Process::kMaxOutputSize)));
    supervision.logName = "automation ad-hoc script " + record.uuid;
    Scripts::ScriptOutputs::Capture capture(m_outputs, supervision.logName);
    ListingReader reader(capture);
    supervision.outputSink = [&reader](const char* data, std::size_t size) { reader.Append(data, size); };

    const Scripts::ScriptBody body(m_shellPath, script, supervision.logName);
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
    if (!process)
        OVIK_LOG(error) << "Could not execute automation ad-hoc script shell (uuid="
                        << Util::LogSafeText(record.uuid) << ")";

    if (process)
    {
        // One finished output at a time in memory, whatever the number of scripts.
        const auto turn = m_outputs->FinishingTurn();
        // One buffer all the way, cut and cleaned in place: the output may be 32 MiB.
        std::string raw = capture.TakeText();
        // The capture holds the script's own output alone: cut while read,
        // it was cut (the listing reaches the capture never).
        const bool outputCut = capture.Trimmed() || (process->OutputTrimmed() && !reader.Separated());
        const auto listing = process->OutputTrimmed() ? std::nullopt : reader.Listing();
        bool valuesLost = false;
        if (listing)
        {
            const auto found = EnvironmentListing(*listing);
            std::size_t assigned = 0;
            for (auto& variable : record.variables)
            {
                if (!variable.isOutput)
                    continue;
                const auto value = found.find(variable.name);
                if (value == found.end())
                    continue;
                variable.value = value->second;
                if (++assigned <= MaxLoggedVariables)
                    OVIK_LOG(debug) << "==> Assigning output variable " << Util::LogSafeText(variable.name)
                                    << " (id: " << variable.id << "), " << variable.value.size() << " bytes";
            }
            if (assigned > MaxLoggedVariables)
                OVIK_LOG(debug) << "==> " << assigned - MaxLoggedVariables
                                << " more output variables assigned";
        }
        else
        {
            // Neither the input value nor an empty one is what the script left.
            for (auto& variable : record.variables)
                if (variable.isOutput)
                {
                    variable.lost = true;
                    std::string().swap(variable.value);
                }
            const std::string names = LostNames(record.variables, false);
            valuesLost = !names.empty();
            if (valuesLost)
                OVIK_LOG(warning) << "The values of the output variables " << names
                                  << " of automation ad-hoc execution " << Describe(record)
                                  << " are lost: the environment the script left could not be read whole";
        }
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
        record.state = Failed;
        record.output = NotExecutedOutput;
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
        record.sharedVariables = std::make_shared<const std::vector<AdHocScriptVariable>>(std::move(record.variables));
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
    const std::uint64_t kept = KeepResult(record);
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        if (AdHocExecution* stored = FindStored(m_executions, record))
        {
            Update(*stored, record);
            // Ended, it can make room, and holds what it keeps now.
            DropOldestStored();
        }
    }
    record.keptResult = kept;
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
        const std::uint64_t kept = KeepResult(*neverStarted);
        {
            const std::lock_guard<std::mutex> lock(m_executionsMutex);
            if (AdHocExecution* stored = FindStored(m_executions, *neverStarted))
            {
                stored->state = Stopped;
                stored->endTime = neverStarted->endTime;
            }
        }
        neverStarted->keptResult = kept;
        QueueKept(std::move(*neverStarted));
        return;
    }
    // Outside the lock: the grace period must not hold up the other executions.
    if (pid > 0)
        Util::Process::StopProcessGroup(pid, m_options.stopGrace);
}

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

std::map<std::string, std::list<AutomationAdHoc::AdHocExecution>> AutomationAdHoc::Executions() const
{
    const std::lock_guard<std::mutex> lock(m_executionsMutex);
    return m_executions;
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
    // Kept before it is queued: a stop at any point afterwards finds it on
    // disk, and the next start sends it.
    AdHocExecution entry = record;
    entry.keptResult = KeepResult(record);
    return QueueKept(std::move(entry));
}

bool AutomationAdHoc::QueueKept(AdHocExecution entry)
{
    std::unique_lock<std::mutex> lock(m_outputQueueMutex);
    if (m_stopping)
    {
        if (entry.keptResult != 0)
            OVIK_LOG(info) << "Automation ad-hoc execution " << Describe(entry)
                           << " ended while the agent stops; its result is kept for the next start";
        else
            OVIK_LOG(warning) << "Automation ad-hoc execution " << Describe(entry)
                              << " ended while the agent stops; its result is not sent";
        return false;
    }
    if (Holds(m_outputQueue, entry))
    {
        ForgetKeptResult(entry.keptResult);
        return true;
    }
    Enqueue(std::move(entry), lock);
    return true;
}

void AutomationAdHoc::Enqueue(AdHocExecution entry, std::unique_lock<std::mutex>& lock)
{
    (void)lock;
    m_outputQueue.push_back(std::move(entry));
    OVIK_LOG(debug) << "Insert script " << Describe(m_outputQueue.back())
                    << " into output_queue. New queue size: " << m_outputQueue.size();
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

std::uint64_t AutomationAdHoc::KeepResult(const AdHocExecution& record)
{
    if (m_options.resultFolder.empty() || record.state == Running)
        return 0;
    std::string file = KeptResultHeader;
    {
        // One finished output in memory at a time, as when it was read.
        const auto turn = m_outputs->FinishingTurn();
        bool whole = true;
        std::string output = record.outputFile ? record.outputFile->Read(&whole) : record.output;
        const bool dropped = record.outputFile && record.outputFile->Dropped();
        const auto values = VariableValues(record);
        file.reserve(file.size() + output.size() + 256);
        for (const std::string& field : {record.uuid, record.executionId, record.accountId})
            PutField(file, field);
        PutField(file, std::to_string(record.startTime));
        PutField(file, record.endTime ? std::to_string(*record.endTime) : std::string());
        PutField(file, std::to_string(record.state));
        PutField(file, std::to_string(record.exitCode));
        PutField(file, record.outputTrimmed || !whole || dropped ? "1" : "0");
        PutField(file, output);
        std::string().swap(output);
        PutField(file, std::to_string(Variables(record).size()));
        std::size_t next = 0;
        for (const auto& variable : Variables(record))
        {
            PutField(file, std::to_string(variable.id));
            PutField(file, variable.name);
            PutField(file, std::to_string(variable.dataType));
            PutField(file, variable.isOutput ? "1" : "0");
            PutField(file, variable.isOutput && (variable.lost || !values) ? "1" : "0");
            if (variable.isOutput)
                PutField(file, values ? (*values)[next++] : std::string());
        }
    }
    std::uint64_t number = 0;
    {
        const std::lock_guard<std::mutex> lock(m_keptMutex);
        number = ++m_lastKeptResult;
    }
    const std::filesystem::path path = m_options.resultFolder / (std::to_string(number) + KeptResultSuffix);
    // Within the disk budget of the outputs, counted before it is written.
    auto counted = m_outputs->Count(path, file.size(), "automation ad-hoc execution " + Describe(record));
    if (!counted)
    {
        OVIK_LOG(warning) << "The result of automation ad-hoc execution " << Describe(record) << " ("
                          << file.size()
                          << " bytes) is not kept on disk: outputs still to be sent hold the disk budget of "
                          << m_outputs->DiskBudget() << " bytes; a stop before it is sent loses it";
        return 0;
    }
    std::string error;
    if (!Util::ReplaceFile(path, file, 0600, error))
    {
        OVIK_LOG(warning) << "Could not keep the result of automation ad-hoc execution " << Describe(record)
                          << " on disk (" << error << "); a stop before it is sent loses it";
        return 0;
    }
    // Dropped while it was written: what was removed is written now.
    if (counted->Dropped())
    {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return 0;
    }
    const std::lock_guard<std::mutex> lock(m_keptMutex);
    m_keptResults.emplace(number, std::move(counted));
    return number;
}

void AutomationAdHoc::ForgetKeptResult(std::uint64_t number)
{
    if (number == 0)
        return;
    std::shared_ptr<const Scripts::OutputFile> counted;
    {
        const std::lock_guard<std::mutex> lock(m_keptMutex);
        const auto kept = m_keptResults.find(number);
        if (kept == m_keptResults.end())
            return;
        counted = std::move(kept->second);
        m_keptResults.erase(kept);
    }
    if (!counted->Dropped())
    {
        std::error_code ignored;
        std::filesystem::remove(m_options.resultFolder / (std::to_string(number) + KeptResultSuffix),
                                ignored);
    }
}

void AutomationAdHoc::RestoreKeptResults()
{
    const std::filesystem::path& folder = m_options.resultFolder;
    if (folder.empty())
        return;
    std::error_code error;
    if (std::filesystem::is_symlink(folder, error) ||
        (std::filesystem::exists(folder, error) && !std::filesystem::is_directory(folder, error)))
    {
        // Results are never written through what someone put in its place.
        OVIK_LOG(warning) << "The ad-hoc result folder " << Util::LogSafeText(folder.string())
                          << " is a link or not a folder; it is replaced by a folder";
        std::filesystem::remove(folder, error);
    }
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::is_directory(folder, error) || std::filesystem::is_symlink(folder, error) ||
        chmod(folder.c_str(), 0700) != 0)
    {
        OVIK_LOG(error) << "Could not make the ad-hoc result folder " << Util::LogSafeText(folder.string())
                        << "; results a stop interrupts are lost";
        m_options.resultFolder.clear();
        return;
    }
    std::map<std::uint64_t, std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    {
        const std::uint64_t number = KeptResultNumber(entry.path().filename().string());
        std::error_code ignored;
        if (number != 0 && entry.symlink_status(ignored).type() == std::filesystem::file_type::regular)
            found.emplace(number, entry.path());
        else
            // A replacement a crash interrupted, or a stranger.
            std::filesystem::remove_all(entry.path(), ignored);
    }
    std::size_t restored = 0;
    for (const auto& [number, path] : found)
    {
        m_lastKeptResult = std::max(m_lastKeptResult, number);
        std::error_code ignored;
        const auto size = std::filesystem::file_size(path, ignored);
        std::string file;
        if (!ignored && size <= m_outputs->DiskBudget())
        {
            const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            file.resize(descriptor >= 0 ? size : 0);
            std::size_t read = 0;
            while (descriptor >= 0 && read < file.size())
            {
                const ssize_t count = ::read(descriptor, file.data() + read, file.size() - read);
                if (count < 0 && errno == EINTR)
                    continue;
                if (count <= 0)
                    break;
                read += static_cast<std::size_t>(count);
            }
            file.resize(read);
            if (descriptor >= 0)
                close(descriptor);
        }
        auto record = ParseKeptResult(file);
        if (!record)
        {
            OVIK_LOG(warning) << "The kept ad-hoc result " << Util::LogSafeText(path.filename().string()) << " ("
                              << file.size() << " bytes) cannot be read; it is removed";
            std::filesystem::remove(path, ignored);
            continue;
        }
        // Into the budgets as a fresh result.
        const std::string logName = "automation ad-hoc script " + record->uuid;
        bool trimmed = record->outputTrimmed;
        Scripts::ScriptOutputs::Capture capture(m_outputs, logName);
        Scripts::KeptOutput kept = capture.Keep(std::move(record->output), trimmed);
        record->output = std::move(kept.text);
        record->outputFile = std::move(kept.file);
        record->outputTrimmed = trimmed;
        std::string values = PackValues(record->variables);
        for (auto& variable : record->variables)
            std::string().swap(variable.value);
        Scripts::ScriptOutputs::Capture valuesCapture(m_outputs, logName);
        record->variableValues = valuesCapture.KeepWhole(std::move(values));
        record->sharedVariables =
            std::make_shared<const std::vector<AdHocScriptVariable>>(std::move(record->variables));
        record->variables = {};
        {
            const std::lock_guard<std::mutex> lock(m_executionsMutex);
            Store(*record);
        }
        if (auto counted =
                m_outputs->Count(path, file.size(), "automation ad-hoc execution " + Describe(*record)))
        {
            const std::lock_guard<std::mutex> lock(m_keptMutex);
            m_keptResults.emplace(number, std::move(counted));
            record->keptResult = number;
        }
        else
        {
            OVIK_LOG(warning) << "The kept ad-hoc result " << Util::LogSafeText(path.filename().string())
                              << " (" << file.size()
                              << " bytes) is removed: outputs still to be sent hold the disk budget; "
                              << "it is queued all the same, and a stop before it is sent loses it";
            std::filesystem::remove(path, ignored);
        }
        std::unique_lock<std::mutex> lock(m_outputQueueMutex);
        Enqueue(std::move(*record), lock);
        ++restored;
    }
    if (restored > 0)
        OVIK_LOG(info) << restored << " automation ad-hoc result(s) kept by an earlier run are queued again";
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
            ForgetKeptResult(queued.keptResult);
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
    if (!m_outputQueue.empty())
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
        AdHocExecution record;
        {
            const std::lock_guard<std::mutex> lock(m_outputQueueMutex);
            if (m_outputQueue.empty())
            {
                m_outputQueueThreadRunning = false;
                OVIK_LOG(debug) << "Automation ad-hoc output queue is empty. Process automation ad-hoc "
                                   "output queue thread will be closed...";
                return;
            }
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
                              << " is dropped after " << attempts
                              << " attempts; the execution stays stored for the server to ask for again";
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
            {
                const std::lock_guard<std::mutex> lock(m_executionsMutex);
                const auto records = m_executions.find(record.uuid);
                if (records != m_executions.end())
                {
                    const auto stored = Find(records->second, record);
                    if (stored != records->second.end() && stored->state == record.state)
                    {
                        stored->resultDelivered = true;
                        // Its output and values make room on disk before undelivered ones.
                        for (const auto* kept : {stored->outputFile.get(), stored->variableValues.get()})
                            if (kept)
                                kept->Delivered();
                    }
                }
            }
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

bool AutomationAdHoc::SendResult(Connection& connection, const AdHocExecution& record)
{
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
    const auto values = VariableValues(record);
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
    std::vector<AdHocExecution> copies;
    {
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        for (const auto& [uuid, records] : m_executions)
            for (const auto& record : records)
            {
                OVIK_LOG(debug) << "Add script (uuid=" << Util::LogSafeText(record.uuid)
                                << ", executionId=" << Util::LogSafeText(record.executionId)
                                << ", state=" << GetAdHocExecutionStateName(record.state) << ")";
                if (OutputSize(record) > 0)
                    OVIK_LOG(debug) << "==> result output: " << OutputSize(record) << " bytes";
                if (record.state != Running)
                    OVIK_LOG(debug) << "==> result exit code: " << record.exitCode;
                copies.push_back(record);
            }
    }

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
    std::optional<AdHocExecution> found;
    {
        // Copied under the lock and sent after it: a slow server must not hold
        // up the executions that store their records.
        const std::lock_guard<std::mutex> lock(m_executionsMutex);
        for (const auto& [uuid, records] : m_executions)
        {
            OVIK_LOG(debug) << "==> automation ad-hoc execution result vector size: " << records.size();
            const auto match =
                std::find_if(records.begin(), records.end(),
                             [&](const AdHocExecution& record)
                             { return record.accountId == accountId && record.executionId == executionId; });
            if (match != records.end())
            {
                found = *match;
                break;
            }
        }
    }
    if (!found)
        return;
    // The single sender answers it, one result in memory at a time: the
    // request holds no place of the command lanes while a slow server takes it.
    QueueResult(*found);
}
