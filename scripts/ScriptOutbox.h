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
// one gets them in. A file SQLite cannot read
// as a database, or one that fails its integrity check, at the open or in
// use, is put aside (under a name of its own) and a new one made; so is a
// database that is not this store (other tables or columns, or a later
// version of the schema, which the store records as its user_version).
// Removals give their room back in small steps, the outbox's lock free
// between them: a write waits for one step at most.
//
//   auto outbox = std::make_shared<Scripts::ScriptOutbox>("/var/ovik/outbox.db", outputs);
//   Scripts::OutboxRecord record; ...
//   const std::int64_t id = outbox->Add(record, "automation ad-hoc execution (...)");
//   outbox->Remove(id);   // the server took it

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

struct OutboxVariable
{
    std::int64_t id = 0;
    std::string name;
    std::string value;
    int dataType = 0;
    bool isOutput = false;
    bool lost = false;
};

struct OutboxRecord
{
    enum Kind
    {
        AdHoc = 0,
        Task = 1,
    };
    enum Phase
    {
        Waiting = 0,
        Running = 1,
        Ended = 2,
        // Ended and taken by the server, kept for its later requests: the
        // budget took the files that would have served them. Never offered
        // again; the first to make room.
        Delivered = 3,
    };

    std::int64_t id = 0;
    int kind = AdHoc;
    int phase = Ended;
    // An ad-hoc execution's ids; a task's script UUID in uuid.
    std::string accountId;
    std::string executionId;
    std::string uuid;
    std::int64_t startTime = 0;
    std::optional<std::int64_t> endTime;
    int state = 0;
    std::int64_t exitCode = 0;
    bool trimmed = false;
    // A task's.
    std::int64_t taskId = 0;
    std::int64_t taskExecutionId = 0;
    int sequence = 0;
    bool taskEnded = false;
    std::string output;
    std::vector<OutboxVariable> variables;
};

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
    // Calls `opened` with LeftByEarlierRun() each time the store opens after
    // it could not be opened (in the background, outside the outbox's lock),
    // until the handle returned goes (which waits for a call under way).
    std::shared_ptr<void> WhenOpened(std::function<void(std::int64_t leftByEarlierRun)> opened);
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
    // The stop's last attempt to write what is held in memory, done by
    // `until` whatever holds the outbox's lock or the store (the stop's hard
    // end comes at a fixed moment): what is still held then is logged as
    // lost with the process. True when nothing is held now.
    bool
    WriteHeldNow(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    // The rows and their bytes (tests, diagnostics).
    std::size_t Rows() const;
    std::size_t Bytes() const;
    // Waits until no removal's room is still to be given back (tests, diagnostics).
    void WaitForVacuum() const;

  private:
    struct Opened;
    struct Held
    {
        OutboxRecord record;
        std::size_t bytes = 0;
        // The store's row this record is the newer state of, 0 when none.
        std::int64_t replaces = 0;
    };
    // What the outbox has counted of a record within the disk budget.
    struct Reservation
    {
        std::size_t fromUnreturned = 0;
        std::size_t fromBudget = 0;
    };
    struct Listeners;

    // Unlocked, on the opening thread: one attempt; true once the store is open.
    bool Open(bool first);
    // Under m_mutex: the database an attempt opened serves from now on; the
    // records held meanwhile go into it.
    void Install(Opened& opened);
    // Under m_mutex, in a catch: a database SQLite finds damaged in use is
    // put aside and a new one made.
    void CheckDamage(const std::exception& error);
    // Under m_mutex: writes or replaces the record within the budget; its
    // id, 0 when not kept: `failure` then says why a write failed (empty
    // when the budget left no room, which is logged), and `passing` whether
    // a later write may succeed.
    std::int64_t Keep(std::int64_t id, const OutboxRecord& record, const std::string& what, bool& kept,
                      const std::vector<const OutputFile*>& copies, std::string& failure, bool& passing);
    // Under m_mutex, the store closed or refusing writes: the record is held
    // in memory (the newer state of the store's row `id`, when above 0).
    std::int64_t Hold(std::int64_t id, const OutboxRecord& record, const std::string& what, bool& kept);
    // Under m_mutex: the held record goes, and what tells its ids.
    void Forget(std::map<std::int64_t, Held>::iterator held);
    // Under m_mutex, the store open: the held records go into it, oldest
    // first, until one fails for a passing reason or `until` comes (each
    // write's busy wait ends by then too); false when some are left.
    bool
    WriteHeld(bool quietly,
              std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
    // Under m_mutex: the store could only be read, and the row went meanwhile.
    bool Gone(std::int64_t id) const;
    // Under m_mutex: the id a record has now: in the store once its held
    // state was written there, held while its newer state is.
    std::int64_t Resolve(std::int64_t id) const;
    // Under m_mutex: counts the bytes within the disk budget, making room
    // from the oldest ended rows but `keep`; false when they cannot.
    bool Reserve(std::size_t size, std::int64_t keep, Reservation& made,
                 const std::vector<const OutputFile*>& copies = {});
    // Under m_mutex: what a write that failed had counted goes back.
    void GiveBack(const Reservation& made);
    // Under m_mutex: bytes counted within the disk budget go back to it.
    void Release(std::size_t bytes);
    // Under m_mutex: removes the oldest delivered row, else cuts the output of
    // the oldest ended one to make `needed` bytes of room, or removes it
    // when its output is not much longer (logged), but `keep`; false when
    // there is none.
    bool DropOldest(std::int64_t keep, std::size_t needed);
    // Under m_mutex: writes the row (a new one when id is 0); its id.
    std::int64_t Write(std::int64_t id, const OutboxRecord& record, std::size_t bytes);
    // Under m_mutex: removes the row; its bytes go back to the budget with
    // the vacuum; false when there was none.
    bool Delete(std::int64_t id);
    // After a commit that removed rows or text: the file gives their pages
    // back, then the budget their bytes, on the keeper's thread.
    void VacuumSoon();
    // m_mutex, after the vacuum's next step when it waits for one.
    std::unique_lock<std::mutex> Turn() const;
    // As Turn, but not past `until`: the lock is not owned then.
    std::unique_lock<std::mutex> TurnUntil(std::chrono::steady_clock::time_point until) const;
    // Under `lock` (of m_mutex): the vacuum in small steps, the lock free
    // between them, those waiting for it first.
    void VacuumInSteps(std::unique_lock<std::mutex>& lock);
    // Under m_mutex: one step; false once the room is given back.
    bool VacuumStep();
    // The keeper's thread: opens the store once it can be, and gives the
    // room of removals back.
    void KeepStore();

    std::filesystem::path m_file;
    std::shared_ptr<ScriptOutputs> m_outputs;
    mutable std::mutex m_mutex;
    std::unique_ptr<SQLite::Database> m_database;
    std::atomic<std::int64_t> m_leftByEarlierRun{0};
    bool m_vacuumDue = false;
    int m_vacuuming = 0;
    mutable std::atomic<int> m_waiting{0};
    // Under m_mutex: the bytes of removed rows and cut text, whose pages the
    // file still holds until the vacuum or a newer row takes them.
    std::size_t m_unreturned = 0;
    // Under m_mutex: what the outbox counts within the disk budget now.
    std::size_t m_counted = 0;
    // Under m_mutex: the highest id handed out, so that a new database
    // never gives an id a record of the one it replaced had.
    std::int64_t m_highestId = 0;
    // Under m_mutex, while the store is closed: the records held in memory
    // (ids below 0) and their bytes; then the ids they have in the store.
    std::map<std::int64_t, Held> m_held;
    // Their number, for the stop's last line when it cannot take the lock.
    std::atomic<std::size_t> m_heldCount{0};
    std::size_t m_heldBytes = 0;
    std::int64_t m_lastHeld = 0;
    std::unordered_map<std::int64_t, std::int64_t> m_moved;
    // Under m_mutex: the store's rows whose newer state is held, and its id.
    std::unordered_map<std::int64_t, std::int64_t> m_replacing;
    bool m_toldHeld = false;
    // Under m_mutex: the store can be read but not written; the rows that
    // went meanwhile (true) or that the server took (false), removed or
    // marked once it can be written.
    bool m_readOnly = false;
    std::map<std::int64_t, bool> m_gone;
    // Under m_mutex: the store refused a write for a passing reason since
    // the last one it took (said once).
    bool m_toldRefused = false;
    std::shared_ptr<Listeners> m_listeners;
    // The keeper's: its wake-up, under m_mutex.
    mutable std::condition_variable m_keeperWake;
    bool m_ending = false;
    std::atomic<int> m_failedOpens{0};
    std::thread m_keeper;
};
} // namespace Scripts
