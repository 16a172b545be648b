#pragma once

// The executions the server may ask for, by script: the newest 5 per script,
// the newest 1000 of all scripts, within MaxStoredBytes. Room is made from
// ended ones alone, those whose result the server has first. Each compound
// step of an execution's life is one call under the store's own lock, so no
// caller sees an execution half changed.
//
//   AdHocStore store;
//   store.Expect(waiting);                 // before it may wait for a place
//   if (store.Begin(record)) { run; store.Ending(record); store.Ended(record); }

#include "scripts/AdHocExecution.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AdHocStore
{
  public:
    static constexpr std::size_t MaxExecutionsPerScript = 5;
    // Of all scripts together: what a record holds besides its output and
    // values (ids, names, a few hundred bytes) times this stays small, however
    // many scripts the server runs.
    static constexpr std::size_t MaxStoredExecutions = 1000;
    // And what the stored records hold in memory together, their lists of
    // variables and names counted (the server chooses how many and how long),
    // bounded as the script outputs' memory is.
    static constexpr std::size_t MaxStoredBytes = 4 * 1024 * 1024;

    // Writes the execution's outbox row; its id.
    using Keeper = std::function<std::int64_t(const AdHocExecution&)>;

    // Stores an execution that waits for a place.
    void Expect(const AdHocExecution& record);
    // Its turn came: stored in place of its expected record, whose row it
    // takes (record.outboxId). False, and it is not run, when a stop came
    // while it waited.
    bool Begin(AdHocExecution& record);
    // An expected execution that will not run: its outbox row to remove, none
    // when it is not stored, or a stop answered it already.
    std::optional<std::int64_t> Forget(const std::string& accountId, const std::string& executionId,
                                       const std::string& uuid);
    // An execution the agent could not take on, ended as failed: kept by
    // `keep` (in its expected row) and stored under the store's lock, so a
    // stop meanwhile finds it ended. False when a stop answered it already.
    bool Refused(AdHocExecution& record, const Keeper& keep);
    // The row that keeps the stored execution now.
    void KeptIn(const AdHocExecution& record);
    // Its shell started; true when a stop was asked before (the caller ends
    // the shell, and the record stays stopping).
    bool Started(const AdHocExecution& record, pid_t pid);
    // Whether a stop was asked for the stored execution.
    bool StopAsked(const AdHocExecution& record) const;
    // Its shell is gone: a stop from now on has nothing to end. True when a
    // stop was asked.
    bool Ending(const AdHocExecution& record);
    // Its ended result is kept: the stored record takes it and may make room.
    void Ended(const AdHocExecution& record);

    // What a stop of a script's oldest running execution reaches.
    struct Stop
    {
        // Its shell's process group; 0 when it has none (yet).
        pid_t pid = 0;
        // One that waited for a place: no shell will end and report it, so
        // its stopped record is answered now.
        std::optional<AdHocExecution> neverStarted;
    };
    // Marks the oldest running execution of the script stopping; none when
    // the script has none that is not stopping already.
    std::optional<Stop> StopOldestRunning(const std::string& uuid, std::int64_t endTime);
    // The stopped record of one that never started, kept in its row.
    void MarkStopped(const AdHocExecution& record);
    // The server has the ended result: its output and values make room on
    // disk before undelivered ones.
    void Delivered(const AdHocExecution& record);

    // A copy of one execution's stored record; none when it is not stored.
    std::optional<AdHocExecution> Find(const std::string& accountId, const std::string& executionId) const;
    bool Knows(const AdHocExecution& record) const;
    // A copy of every stored record, in the order the server is told them.
    std::vector<AdHocExecution> Copies() const;
    std::map<std::string, std::list<AdHocExecution>> Executions() const;
    // Stores an execution restored from the outbox; false when this run
    // stores it already.
    bool StoreIfNew(const AdHocExecution& record);

  private:
    // Under the lock: stores the record, in place of its expected one when there is one.
    void Store(const AdHocExecution& record);
    // Under the lock: the oldest ended executions of all scripts go past the bounds.
    void DropOldest();
    AdHocExecution* FindStored(const AdHocExecution& record);

    mutable std::mutex m_mutex;
    std::map<std::string, std::list<AdHocExecution>> m_executions;
    std::uint64_t m_lastStoredOrder = 0;
};
