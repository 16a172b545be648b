#pragma once

// The ad-hoc executions' rows in the script outbox: each execution's row,
// written from the moment it is expected to its ended result, what an
// earlier run left there (restored into the store one row at a time) and the
// one-time take-over of the results an earlier version kept in files of
// their own. Without an outbox every call keeps nothing and finds nothing.
//
//   AdHocRows rows(outbox, outputs, store, resultFolder);
//   record.outboxId = rows.Keep(record, Scripts::OutboxRecord::Running);
//   auto earlier = rows.Reinstate(id);   // on the sender: a row an earlier run left

#include "scripts/AdHocExecution.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AdHocStore;
namespace Scripts
{
class ScriptOutbox;
class ScriptOutputs;
} // namespace Scripts

class AdHocRows
{
  public:
    AdHocRows(std::shared_ptr<Scripts::ScriptOutbox> outbox, std::shared_ptr<Scripts::ScriptOutputs> outputs,
              AdHocStore& store, std::filesystem::path resultFolder);

    std::shared_ptr<Scripts::ScriptOutbox> Outbox() const { return m_outbox; }
    // Whether an earlier version left results in files of their own.
    bool KeptFilesLeft() const;

    // Writes the execution's row as waiting, running or ended (OutboxRecord's
    // phases); its id, the record's own when the write failed, 0 when it is
    // not kept (no outbox, past the budget: logged).
    std::int64_t Keep(const AdHocExecution& record, int phase);
    bool Contains(std::int64_t id) const;
    void Remove(std::int64_t id) const;
    // The server has the ended result sent from its row: the row goes, unless
    // it is the only copy left of what the server may ask for again (the
    // budget took the files).
    void Delivered(const AdHocExecution& sent) const;
    // The sent record with its row's output and values in place of those a
    // budget took; none when it lacks nothing, or its row holds no ended result.
    std::optional<AdHocExecution> Whole(const AdHocExecution& sent) const;

    // An ended result of the outbox, stored and in the budgets as a fresh
    // one; none when it is not one, or this run stores it already.
    std::optional<AdHocExecution> Reinstate(std::int64_t id);
    // The kept ended result of an execution this run does not store.
    std::optional<AdHocExecution> ReinstateKept(const std::string& accountId, const std::string& executionId);
    // On the sender, once the outbox is open: the files of an earlier
    // version, into the outbox; the highest id they were given, 0 when none.
    std::int64_t TakeOverKeptFiles();

  private:
    const std::shared_ptr<Scripts::ScriptOutbox> m_outbox;
    const std::shared_ptr<Scripts::ScriptOutputs> m_outputs;
    AdHocStore& m_store;
    const std::filesystem::path m_resultFolder;
};
