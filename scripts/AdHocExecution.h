#pragma once

// One ad-hoc execution as the runner, its store, its sender and its outbox
// rows know it: a record, copied between them, that holds no lock and no
// part of any of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Scripts
{
class OutputFile;
} // namespace Scripts

struct AdHocScriptVariable
{
    std::int64_t id = 0;
    std::string name;
    std::string value;
    int dataType = 0; // 0 Text, 1 Number, 2 Date, 3 Boolean
    bool isOutput = false;
    // An output variable whose value the agent could not read: it goes
    // without one, and its result is marked trimmed.
    bool lost = false;
};

// The states as the server numbers them.
enum AdHocState
{
    AdHocRunning = 0,
    AdHocFailed = 1,
    AdHocSuccessful = 2,
    AdHocStopped = 3,
};

struct AdHocExecution
{
    std::string uuid;
    std::int64_t startTime = 0; // Unix seconds
    std::optional<std::int64_t> endTime;
    int state = AdHocRunning;
    std::string output;
    // Set instead of output when the script outputs keep it (in memory
    // or in a file, within their budgets); the queued result shares it,
    // so a drop reaches both.
    std::shared_ptr<const Scripts::OutputFile> outputFile;
    bool outputTrimmed = false;
    int exitCode = -1;
    std::string accountId;
    std::string executionId;
    // While it waits and runs, the stored record holds no values; once it
    // ended no copy does: the output variables' values are in
    // variableValues (see AdHocVariableValues), which every copy shares.
    std::vector<AdHocScriptVariable> variables;
    // Once it ended: the variables (no values), in place of the above,
    // one list for the stored record and every queued copy (see AdHocVariables).
    std::shared_ptr<const std::vector<AdHocScriptVariable>> sharedVariables;
    std::shared_ptr<const Scripts::OutputFile> variableValues;
    pid_t pid = 0;
    // Accepted but not yet started: it waits for a place.
    bool waiting = false;
    // A stop was asked for: it ends as stopped. Stored, it is listed as
    // running until its result is kept, as every ending execution is.
    bool stopping = false;
    // When it was stored, among the executions of all scripts.
    std::uint64_t storedOrder = 0;
    // The server has the result of the ended execution.
    bool resultDelivered = false;
    // What the stored record holds in memory (see AdHocStore::MaxStoredBytes).
    std::size_t heldBytes = 0;
    // Its row in the script outbox; 0 when none keeps it.
    std::int64_t outboxId = 0;
    // The sender's copy read back from the outbox: the values in place of variableValues.
    std::optional<std::vector<std::string>> keptValues;
    // The sender's copy of a result that ran out of attempts once and is
    // offered again: out of attempts again, it waits for the server to
    // ask for it or for the next start.
    bool offeredAgain = false;

    // One execution is one account's execution id, whatever else changed.
    bool operator==(const AdHocExecution& other) const
    {
        return accountId == other.accountId && executionId == other.executionId;
    }
};

// The variables of an execution, ended or not.
const std::vector<AdHocScriptVariable>& AdHocVariables(const AdHocExecution& record);
// The output variables' values of an ended execution, in the order of its
// output variables; empty when they are not (or no longer) kept whole.
std::optional<std::vector<std::string>> AdHocVariableValues(const AdHocExecution& record);
// Unix seconds of a .NET tick count text; invalid text counts as 0 ticks.
std::int64_t AdHocTicksToUnixSeconds(const std::string& ticks);
const char* GetAdHocExecutionStateName(int state);
