#pragma once

// The script outbox's file: where it is (a regular file, never through a
// link, 0600 with its log and index files), its opening, its schema (version
// 1 in user_version, an earlier one of ours brought up to date in place),
// what an earlier run left unended answered at the open, and the putting
// aside of a file that is damaged or not this store. It owns the one handle
// and the state it is in: closed, read-only (it can be read but not
// written), or writable. A read-only store hands out no handle to write
// with, so every write meets it as a refusal that passes; it becomes
// writable by one swap under the outbox's lock: the writable handle is
// opened beside the read-only one, which serves until the swap, so no
// moment has no store. Callers hold the outbox's lock but for Attempt and
// CanBeWritten.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace SQLite
{
class Database;
}

namespace Scripts
{
// What one attempt opened, before it serves.
struct OpenedStore
{
    std::unique_ptr<SQLite::Database> database;
    std::int64_t highest = 0;
    // Its records still owed to the server, and their bytes.
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    bool readOnly = false;
    std::string whyReadOnly;
    // The lowest id of what this open ended of an earlier run (left
    // waiting or running), 0 when none: offered from there.
    std::int64_t endedFrom = 0;
    // The store's generation the attempt began in: a store put aside
    // meanwhile makes it stale.
    int generation = 0;
};

class OutboxStore
{
  public:
    // The schema's version, the store's user_version.
    static constexpr int SchemaVersion = 1;
    // What the log keeps between checkpoints.
    static constexpr std::size_t LogLimit = 1024 * 1024;
    // What a write waits for another process's lock, in use.
    static constexpr int BusyMilliseconds = 5000;

    explicit OutboxStore(std::filesystem::path file);
    ~OutboxStore();
    OutboxStore(const OutboxStore&) = delete;
    OutboxStore& operator=(const OutboxStore&) = delete;

    const std::filesystem::path& File() const { return m_file; }

    // Unlocked: one attempt to open (logged when it fails, said once while
    // the attempts go on); `writableOnly` leaves a store that is still
    // read-only unopened: the read-only one serves meanwhile, and its line
    // says so and how many records are `held` in memory. A damaged or
    // foreign file is put aside and a new one made.
    std::optional<OpenedStore> Attempt(bool first, bool writableOnly = false, std::size_t held = 0);
    // Unlocked: the file can be opened for writing now.
    bool CanBeWritten() const;

    // Under the lock: what `opened` holds serves from now on, in place of
    // what served; false (nothing changes) when it is stale.
    bool Install(OpenedStore& opened);
    bool Open() const { return m_database != nullptr; }
    bool ReadOnly() const { return m_database && m_readOnly; }
    // Under the lock: the handle to read with; null when closed.
    SQLite::Database* ForReading() const { return m_database.get(); }
    // Under the lock: the handle to write with; null when closed or read-only.
    SQLite::Database* ForWriting() const { return m_readOnly ? nullptr : m_database.get(); }
    // Under the lock, in a catch: a database SQLite finds damaged in use is
    // put aside (logged) and closed; true then: the next attempt makes a new one.
    bool PutAsideIfDamaged(const std::exception& error);
    // The attempts that failed since the store last opened.
    int FailedOpens() const { return m_failedOpens; }
    void OpenedAgain() { m_failedOpens = 0; }
    // Under the lock: the busy wait of writes from now on.
    void SetBusy(int milliseconds);

    // A write that failed for a reason that passes (a full or failing disk,
    // another process's lock, a read-only file) may succeed later.
    static bool Passes(const std::exception& error);

  private:
    std::filesystem::path m_file;
    std::unique_ptr<SQLite::Database> m_database;
    bool m_readOnly = false;
    // Read by the keeper's attempts, unlocked.
    std::atomic<int> m_generation{0};
    // Also read by the keeper's attempts, unlocked.
    std::atomic<int> m_failedOpens{0};
    // A read-only store's attempts to open it for writing: that one failed is said once.
    std::atomic<bool> m_toldNotWritable{false};
};
} // namespace Scripts
