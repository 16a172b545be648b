#include "scripts/AdHocRows.h"

#include "common/LogManager.h"
#include "scripts/AdHocRecords.h"
#include "scripts/AdHocStore.h"
#include "scripts/ScriptOutbox.h"
#include "scripts/ScriptOutputs.h"
#include "util/LogText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace AdHocRecords;

namespace
{
// What an earlier version kept: a header line, then each field as its
// length, a colon and its bytes.
constexpr const char* KeptResultHeader = "ovik ad-hoc result 1\n";
constexpr const char* KeptResultSuffix = ".result";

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

// A kept result as it was written; none when the file is not one whole.
std::optional<AdHocExecution> ParseKeptResult(const std::string& file)
{
    if (file.rfind(KeptResultHeader, 0) != 0)
        return std::nullopt;
    FieldReader reader(file);
    AdHocExecution record;
    const auto uuid = reader.Text(), executionId = reader.Text(), accountId = reader.Text();
    const auto start = reader.Number();
    const auto end = reader.Text();
    const auto state = reader.Number(), exitCode = reader.Number(), trimmed = reader.Number();
    auto output = reader.Text();
    const auto count = reader.Number();
    if (!uuid || !executionId || !accountId || !start || !end || !state || !exitCode || !trimmed || !output ||
        !count || *count < 0 || *state < AdHocFailed || *state > AdHocStopped)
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

Scripts::OutboxRecord ToOutbox(const AdHocExecution& record, int phase, const std::string* output,
                               const std::optional<std::vector<std::string>>& values)
{
    Scripts::OutboxRecord row;
    row.kind = Scripts::OutboxRecord::AdHoc;
    row.phase = phase;
    row.accountId = record.accountId;
    row.executionId = record.executionId;
    row.uuid = record.uuid;
    row.startTime = record.startTime;
    row.endTime = record.endTime;
    row.state = record.state;
    row.exitCode = record.exitCode;
    row.trimmed = record.outputTrimmed;
    if (output)
        row.output = *output;
    std::size_t next = 0;
    for (const auto& variable : AdHocVariables(record))
    {
        Scripts::OutboxVariable& kept = row.variables.emplace_back();
        kept.id = variable.id;
        kept.name = variable.name;
        kept.dataType = variable.dataType;
        kept.isOutput = variable.isOutput;
        // Before its end an execution has no values to keep, and its input
        // ones served the run alone.
        if (variable.isOutput && phase == Scripts::OutboxRecord::Ended)
        {
            kept.lost = variable.lost || !values;
            if (values)
                kept.value = (*values)[next++];
        }
    }
    return row;
}

AdHocExecution FromOutbox(Scripts::OutboxRecord row)
{
    AdHocExecution record;
    record.uuid = std::move(row.uuid);
    record.executionId = std::move(row.executionId);
    record.accountId = std::move(row.accountId);
    record.startTime = row.startTime;
    record.endTime = row.endTime;
    record.state = std::clamp(row.state, static_cast<int>(AdHocFailed), static_cast<int>(AdHocStopped));
    record.exitCode = static_cast<int>(std::clamp<std::int64_t>(row.exitCode, INT_MIN, INT_MAX));
    record.outputTrimmed = row.trimmed;
    record.output = std::move(row.output);
    record.outboxId = row.id;
    for (auto& kept : row.variables)
    {
        AdHocScriptVariable& variable = record.variables.emplace_back();
        variable.id = kept.id;
        variable.name = std::move(kept.name);
        variable.value = std::move(kept.value);
        variable.dataType = kept.dataType;
        variable.isOutput = kept.isOutput;
        variable.lost = kept.lost;
    }
    return record;
}

// The file's bytes when it is a regular file no larger than `most`; none otherwise.
std::optional<std::string> ReadKeptFile(const std::filesystem::path& path, std::size_t most)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return std::nullopt;
    struct stat status = {};
    std::string file;
    bool whole = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                 static_cast<std::uintmax_t>(status.st_size) <= most;
    if (whole)
        file.resize(static_cast<std::size_t>(status.st_size));
    std::size_t read = 0;
    while (whole && read < file.size())
    {
        const ssize_t count = ::read(descriptor, file.data() + read, file.size() - read);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        read += static_cast<std::size_t>(count);
    }
    close(descriptor);
    if (!whole)
        return std::nullopt;
    file.resize(read);
    return file;
}
} // namespace

AdHocRows::AdHocRows(std::shared_ptr<Scripts::ScriptOutbox> outbox,
                     std::shared_ptr<Scripts::ScriptOutputs> outputs, AdHocStore& store,
                     std::filesystem::path resultFolder)
    : m_outbox(std::move(outbox)), m_outputs(std::move(outputs)), m_store(store),
      m_resultFolder(std::move(resultFolder))
{
}

bool AdHocRows::KeptFilesLeft() const
{
    std::error_code ignored;
    return !m_resultFolder.empty() && std::filesystem::exists(m_resultFolder, ignored);
}

std::int64_t AdHocRows::Keep(const AdHocExecution& record, int phase)
{
    if (!m_outbox)
        return 0;
    const std::string what = "automation ad-hoc execution " + Describe(record);
    // A failed write leaves the row as it was: the next one tries it again.
    if (phase != Scripts::OutboxRecord::Ended)
    {
        const std::int64_t id =
            m_outbox->Replace(record.outboxId, ToOutbox(record, phase, nullptr, {}), what);
        return id != 0 ? id : record.outboxId;
    }
    // One finished output in memory at a time, as when it was read; a text
    // in the record is in memory already.
    std::unique_lock<std::mutex> turn;
    if (record.outputFile)
        turn = m_outputs->FinishingTurn();
    bool whole = true;
    const std::string output = record.outputFile ? record.outputFile->Read(&whole) : record.output;
    const auto values = AdHocVariableValues(record);
    auto row = ToOutbox(record, phase, &output, values);
    row.trimmed = row.trimmed || !whole || (record.outputFile && record.outputFile->Dropped());
    // Where the budget has no other room, the row takes that of the files:
    // once the server took the result, the row stays for its later requests.
    std::vector<const Scripts::OutputFile*> copies;
    if (record.outputFile && whole)
        copies.push_back(record.outputFile.get());
    if (record.variableValues && values)
        copies.push_back(record.variableValues.get());
    bool kept = false;
    const std::int64_t id = m_outbox->Replace(record.outboxId, row, what, &kept, copies);
    // The files are copies now: they make room before those of results kept nowhere else.
    if (kept)
    {
        if (record.outputFile && whole)
            record.outputFile->KeptElsewhere();
        if (record.variableValues && values)
            record.variableValues->KeptElsewhere();
    }
    return id != 0 ? id : record.outboxId;
}

bool AdHocRows::Contains(std::int64_t id) const
{
    return m_outbox && m_outbox->Contains(id);
}

void AdHocRows::Remove(std::int64_t id) const
{
    if (m_outbox)
        m_outbox->Remove(id);
}

void AdHocRows::Delivered(const AdHocExecution& sent) const
{
    if (!m_outbox)
        return;
    if ((sent.outputFile && sent.outputFile->Dropped()) ||
        (sent.variableValues && sent.variableValues->Dropped()))
        m_outbox->MarkDelivered(sent.outboxId);
    else
        m_outbox->Remove(sent.outboxId);
}

std::optional<AdHocExecution> AdHocRows::Whole(const AdHocExecution& sent) const
{
    if (sent.state == AdHocRunning || !m_outbox || sent.outboxId == 0 ||
        !((sent.outputFile && sent.outputFile->Dropped()) || !AdHocVariableValues(sent)))
        return std::nullopt;
    auto row = m_outbox->Read(sent.outboxId);
    if (!row || row->phase < Scripts::OutboxRecord::Ended || row->state != sent.state)
        return std::nullopt;
    AdHocExecution whole = sent;
    // Kept without its output, the row says so.
    whole.outputTrimmed = sent.outputTrimmed || row->trimmed;
    std::vector<std::string> kept;
    bool valuesWhole = true;
    for (const auto& variable : row->variables)
        if (variable.isOutput)
        {
            kept.push_back(variable.value);
            valuesWhole = valuesWhole && !variable.lost;
        }
    whole.outputFile.reset();
    whole.output = std::move(row->output);
    if (valuesWhole)
    {
        whole.variableValues.reset();
        whole.keptValues = std::move(kept);
    }
    return whole;
}

std::optional<AdHocExecution> AdHocRows::Reinstate(std::int64_t id)
{
    auto row = m_outbox ? m_outbox->Read(id) : std::nullopt;
    if (!row || row->kind != Scripts::OutboxRecord::AdHoc || row->phase < Scripts::OutboxRecord::Ended)
        return std::nullopt;
    AdHocExecution record = FromOutbox(std::move(*row));
    // One this run knows already has its own record.
    if (m_store.Knows(record))
        return std::nullopt;
    // Into the budgets as copies of its row, which counts their bytes
    // already: what memory cannot hold is read from the row.
    const std::string logName = "automation ad-hoc script " + record.uuid;
    Scripts::ScriptOutputs::Capture capture(m_outputs, logName);
    Scripts::KeptOutput kept = capture.KeepCopy(std::move(record.output));
    record.output = std::move(kept.text);
    record.outputFile = std::move(kept.file);
    std::string values = PackValues(record.variables);
    for (auto& variable : record.variables)
        std::string().swap(variable.value);
    Scripts::ScriptOutputs::Capture valuesCapture(m_outputs, logName);
    record.variableValues = valuesCapture.KeepWholeCopy(std::move(values));
    record.sharedVariables =
        std::make_shared<const std::vector<AdHocScriptVariable>>(std::move(record.variables));
    record.variables = {};
    // Copies of its row.
    for (const auto* copy : {record.outputFile.get(), record.variableValues.get()})
        if (copy)
            copy->KeptElsewhere();
    // Known meanwhile, it has its own record.
    if (!m_store.StoreIfNew(record))
        return std::nullopt;
    return record;
}

std::optional<AdHocExecution> AdHocRows::ReinstateKept(const std::string& accountId,
                                                       const std::string& executionId)
{
    if (!m_outbox)
        return std::nullopt;
    const std::int64_t id = m_outbox->FindAdHoc(accountId, executionId);
    return id != 0 ? Reinstate(id) : std::nullopt;
}

std::int64_t AdHocRows::TakeOverKeptFiles()
{
    const std::filesystem::path& folder = m_resultFolder;
    std::error_code error;
    if (folder.empty() || !m_outbox || !m_outbox->IsOpen() ||
        std::filesystem::symlink_status(folder, error).type() != std::filesystem::file_type::directory)
        return 0;
    std::size_t taken = 0, refused = 0;
    std::int64_t highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    {
        const std::string name = entry.path().filename().string();
        const bool named = name.size() > std::strlen(KeptResultSuffix) &&
                           name.compare(name.size() - std::strlen(KeptResultSuffix), std::string::npos,
                                        KeptResultSuffix) == 0;
        const auto file = named ? ReadKeptFile(entry.path(), m_outputs->DiskBudget()) : std::nullopt;
        auto record = file ? ParseKeptResult(*file) : std::nullopt;
        std::int64_t id = 0;
        if (record)
        {
            std::optional<std::vector<std::string>> each;
            each.emplace();
            for (const auto& variable : record->variables)
                if (variable.isOutput)
                    each->push_back(variable.value);
            id = m_outbox->Add(ToOutbox(*record, Scripts::OutboxRecord::Ended, &record->output, each),
                               "automation ad-hoc execution " + Describe(*record));
        }
        if (id != 0)
        {
            ++taken;
            highest = std::max(highest, id);
        }
        else
        {
            ++refused;
            OVIK_LOG(warning) << "The kept ad-hoc result " << Util::LogSafeText(name)
                              << " of an earlier version "
                              << (record ? "could not be taken into the script outbox"
                                         : "is not a result this agent wrote")
                              << "; it is removed";
        }
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
    std::filesystem::remove(folder, error);
    if (taken > 0 || refused > 0)
        OVIK_LOG(info) << taken
                       << " ad-hoc result(s) an earlier version kept are taken into the script outbox"
                       << (refused > 0 ? ", " + std::to_string(refused) + " removed" : std::string());
    return highest;
}
