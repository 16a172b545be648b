#pragma once

// Everything of a script that must reach the server (ad-hoc results, task
// progress, and what the server waits for of work that has not ended yet)
// is one row of a SQLite database of its own, written before the execution
// counts as ended, and removed only once the server took it or the disk
// budget of the script outputs needs its room (the oldest ended rows go,
// each with a warning). A row that ran out of attempts stays: the server may
// ask for it, and the next start offers it again.
//
// A row is "waiting" (accepted, not started), "running" or "ended". What an
// earlier run left waiting or running is ended at the next open: stopped
// before it started, or ended by the crash. Reading is by id and a page of
// ids at a time, so the start costs neither memory nor time in the number
// of rows.
//
// A store that cannot be opened for a passing reason (another process holds
// it, the disk is full or fails) is tried again until it opens, without a
// restart; meanwhile the records are held in memory (within a small budget:
// past it the oldest held lose their output and values first), and they go
// into the store once it opens. A write the open store refuses for such a
// reason holds its record the same way, and the records after it behind it,
// until the keeper's next attempt (a few times a second) or the stop's last
// one gets them in; so does a removal or a "delivered" mark it refuses: the
// row is not offered again meanwhile. A file SQLite cannot read
// as a database, or one that fails its integrity check, at the open or in
// use, is put aside (under a name of its own) and a new one made; so is a
// database that is not this store (other tables or columns, or a later
// version of the schema, which the store records as its user_version).
// Removals give their room back in small steps, the outbox's lock free
// between them: a write waits for one step at most.
//
// This class is the facade its users call: the one lock, and which part
// serves a call (the store, or what is held while the store refuses), over
// parts that each own their state: the store's file (OutboxStore), the rows'
// writes (OutboxWrites) and queries (OutboxReads), the held records and
// refused changes (HeldRecords), the share of the disk budget (OutboxBudget),
// the deliveries in flight (OutboxDeliveries) and the keeper's thread
// (OutboxKeeper).
//
//   auto outbox = std::make_shared<Scripts::ScriptOutbox>("/var/ovik/outbox.db", outputs);
//   Scripts::OutboxRecord record; ...
//   const std::int64_t id = outbox->Add(record, "automation ad-hoc execution (...)");
//   outbox->Remove(id);   // the server took it

#include "scripts/HeldRecords.h"
#include "scripts/OutboxBudget.h"
#include "scripts/OutboxDeliveries.h"
#include "scripts/OutboxKeeper.h"
#include "scripts/OutboxRecord.h"
#include "scripts/OutboxStore.h"
#include "scripts/OutboxWrites.h"
#include "scripts/ScriptOutputs.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace SQLite
{
class Database;
}

namespace Scripts
{

class ScriptOutbox final : public BudgetSharer
{
  public:
    static constexpr const char* DefaultFile = "/var/ovik/outbox.db";
    // The states and texts of what an earlier run left unended.
    static constexpr int AdHocFailed = 1;
    static constexpr int AdHocStopped = 3;
    static constexpr const char* NotStartedOutput = "The agent stopped before the execution started";
    static constexpr const char* CrashOutput = "The agent ended while the script ran";
    // The status word of a task's script that the crash ended (SIGKILL).
    static constexpr int CrashStatus = 9;
    static constexpr int NotExecutedStatus = 255 << 8;

    // Opens (or makes, mode 0600, its log and index files too) the database
    // and ends what an earlier run left unended. One that cannot be opened
    // now is tried again in the background (logged); a damaged one is put
    // aside as "<file>.damaged-<UTC time>[-n]" (logged) and a new one made.
    ScriptOutbox(std::filesystem::path file, std::shared_ptr<ScriptOutputs> outputs);
    ~ScriptOutbox();
    ScriptOutbox(const ScriptOutbox&) = delete;
    ScriptOutbox& operator=(const ScriptOutbox&) = delete;

    bool IsOpen() const;
    // Calls `opened` with LeftByEarlierRun() and the lowest id of what the
    // open ended of an earlier run (0 when none: it is offered from there)
    // each time the store opens in the background, or becomes writable
    // (outside the outbox's lock), until the handle returned goes (which
    // waits for a call under way).
    std::shared_ptr<void>
    WhenOpened(std::function<void(std::int64_t leftByEarlierRun, std::int64_t endedFrom)> opened);
    // Adds the record; its id, 0 when it could not be kept (logged with
    // `what`). A record too large for the budget is kept without its output
    // and values, marked trimmed and lost. An ended task record that ends its
    // task takes the place of the task's waiting or running row.
    // `whole`, when given, tells whether the output and values were kept too.
    // `copies` are the files of the script outputs that hold the record's
    // output or values whole: where the budget has no other room for the
    // row, they make it (the row holds their text), before older rows go.
    std::int64_t Add(const OutboxRecord& record, const std::string& what, bool* whole = nullptr,
                     const std::vector<const OutputFile*>& copies = {});
    // Replaces the row of that id, or adds the record when it is gone: the
    // id it has then, 0 when it could not be kept.
    std::int64_t Replace(std::int64_t id, const OutboxRecord& record, const std::string& what,
                         bool* whole = nullptr, const std::vector<const OutputFile*>& copies = {});
    void Remove(std::int64_t id);
    // The server took the ended row's result; it stays for later requests.
    void MarkDelivered(std::int64_t id);
    // Every row of a task (a stopped task sends no more).
    void RemoveTask(std::int64_t taskId, std::int64_t executionId);
    bool Contains(std::int64_t id) const;
    std::optional<OutboxRecord> Read(std::int64_t id) const;
    // The ids of the ended rows of a kind after `after` and at most `upTo`,
    // oldest first, at most `limit`.
    std::vector<std::int64_t> Ended(int kind, std::int64_t after, std::int64_t upTo, std::size_t limit) const;
    // The ended (or delivered) row of an ad-hoc execution; 0 when there is none.
    std::int64_t FindAdHoc(const std::string& accountId, const std::string& executionId) const;
    // The highest id at the open: what an earlier run kept is at or below it.
    std::int64_t LeftByEarlierRun() const { return m_leftByEarlierRun; }
    // The oldest ended row is cut or goes (logged), for a running script's output.
    bool GiveUpOldest(std::size_t needed) override;
    // The stop's last attempt to write what is held in memory and the
    // changes the store refused, done by `until` whatever holds the outbox's
    // lock or the store (the stop's hard end comes at a fixed moment): what
    // is still owed then is logged as lost with the process. True when
    // nothing is owed now.
    bool
    WriteHeldNow(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    // A delivery in flight on this thread, from its attempt until what the
    // server took is removed or marked (the sender's): a row the disk budget
    // gives up meanwhile is said lost only once no delivery took it.
    class Delivery
    {
      public:
        explicit Delivery(ScriptOutbox& outbox) : m_delivery(outbox.m_deliveries) {}

      private:
        OutboxDeliveries::Delivery m_delivery;
    };
    // The rows and their bytes (tests, diagnostics).
    std::size_t Rows() const;
    std::size_t Bytes() const;
    // Waits until no removal's room is still to be given back (tests, diagnostics).
    void WaitForVacuum() const;

  private:
    struct Listeners;

    // The keeper's steps.
    class Keeping;
    // Under m_mutex: the store `opened` serves from now on; what was owed
    // meanwhile goes into it, and the records of an earlier run it ended
    // are offered.
    bool Install(OpenedStore& opened, bool first);
    // Under m_mutex, in a catch: a store SQLite finds damaged is put aside.
    void CheckDamage(const std::exception& error);
    // Under m_mutex: writes or replaces the record within the budget; its
    // id, 0 when not kept: `failure` then says why a write failed (empty
    // when the budget left no room, which is logged), and `passing` whether
    // a later write may succeed.
    std::int64_t Keep(std::int64_t id, const OutboxRecord& record, const std::string& what, bool& kept,
                      const std::vector<const OutputFile*>& copies, std::string& failure, bool& passing);
    // Under m_mutex: the record is held in memory until the store takes it.
    std::int64_t Hold(std::int64_t id, const OutboxRecord& record, const std::string& what, bool& kept,
                      const std::vector<const OutputFile*>& copies = {});
    // Under m_mutex, the store writable: the changes the store refused, then
    // the held records, oldest first, until one fails for a passing reason
    // or `until` comes (each write's busy wait ends by then too); false when
    // some are left.
    bool
    WriteOwed(bool quietly,
              std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    // Under m_mutex: the removals and marks the store refused; false when
    // it still refuses them.
    bool ApplyOwedChanges(SQLite::Database& database, std::string& failure);
    // Under m_mutex: the store's row is removed or marked delivered now, or
    // noted for the keeper when the store refuses it for a passing reason.
    void Change(std::int64_t row, bool removed);
    // Under m_mutex: the row of that id went for those who read.
    bool Gone(std::int64_t id) const { return m_held.Removed(id); }
    // After a commit that removed rows or text: the keeper gives their room back.
    void VacuumSoon();
    // m_mutex, after the vacuum's next step when it waits for one.
    std::unique_lock<std::mutex> Turn() const;
    // As Turn, but not past `until`: the lock is not owned then.
    std::unique_lock<std::mutex> TurnUntil(std::chrono::steady_clock::time_point until) const;
    // Under `lock` (of m_mutex): the vacuum in small steps, the lock free
    // between them, those waiting for it first.
    void VacuumInSteps(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<ScriptOutputs> m_outputs;
    mutable std::mutex m_mutex;
    mutable std::atomic<int> m_waiting{0};
    OutboxDeliveries m_deliveries;
    // Under m_mutex, each.
    OutboxStore m_store;
    OutboxBudget m_budget;
    HeldRecords m_held;
    OutboxWrites m_writes;
    // The number of held records, for the stop's last line when it cannot take the lock.
    std::atomic<std::size_t> m_heldCount{0};
    int m_vacuuming = 0;
    std::atomic<std::int64_t> m_leftByEarlierRun{0};
    bool m_toldHeld = false;
    // Under m_mutex: the store refused a write for a passing reason since
    // the last one it took (said once).
    bool m_toldRefused = false;
    std::shared_ptr<Listeners> m_listeners;
    std::unique_ptr<Keeping> m_keeping;
    std::unique_ptr<OutboxKeeper> m_keeper;
};

} // namespace Scripts
