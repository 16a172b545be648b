#pragma once

// The script outbox's share of the disk budget of the script outputs: what
// its rows count there, the room of removed rows and cut text that the file
// still holds until the vacuum gives it back (in small steps), and the
// making of room: a row takes the room of removed rows first, then of the
// files of delivered results, copies and older kept results, then of the
// files that hold its own text, then of the oldest rows the server took;
// last the oldest ended rows are cut or go, each said once (through the
// deliveries in flight, which may take them still). Callers hold the
// outbox's lock.

#include "scripts/OutboxDeliveries.h"
#include "scripts/ScriptOutputs.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace SQLite
{
class Database;
}

namespace Scripts
{
class OutboxBudget
{
  public:
    // What a write has counted within the budget.
    struct Reservation
    {
        std::size_t fromUnreturned = 0;
        std::size_t fromBudget = 0;
    };
    // Removes the row (false when there was none), its bytes counted as
    // unreturned, and all it tells of it.
    using Remove = std::function<bool(std::int64_t)>;

    OutboxBudget(std::shared_ptr<ScriptOutputs> outputs, OutboxDeliveries& deliveries)
        : m_outputs(std::move(outputs)), m_deliveries(deliveries)
    {
    }

    bool Limited() const { return m_outputs != nullptr; }
    std::size_t DiskBudget() const { return m_outputs ? m_outputs->DiskBudget() : 0; }
    // What a store that opens holds counts whatever the budget, in place of
    // what the one before held; a store put aside gives all back.
    void CountStore(std::size_t bytes);
    void ForgetStore();
    // Counts the bytes, making room as above (the record's own files are
    // `copies`), the oldest rows but `keep` last; false when they cannot.
    bool Reserve(SQLite::Database& database, std::size_t size, std::int64_t keep, Reservation& made,
                 const std::vector<const OutputFile*>& copies, const Remove& remove);
    // What a write that failed had counted goes back.
    void GiveBack(const Reservation& made);
    // Bytes of a row or text the store no longer holds: its pages are
    // given back with the vacuum.
    void Unreturned(std::size_t bytes);
    std::size_t& UnreturnedBytes() { return m_unreturned; }
    // The oldest delivered row goes, else the output of the oldest ended one
    // is cut to make `needed` bytes of room, or it goes when its output is
    // not much longer (said once), but `keep`; false when there is none.
    bool DropOldest(SQLite::Database& database, std::int64_t keep, std::size_t needed, const Remove& remove);

    bool VacuumDue() const { return m_vacuumDue; }
    void VacuumAnyway() { m_vacuumDue = true; }
    // One step of the vacuum; false once the room is given back.
    bool VacuumStep(SQLite::Database& database);

  private:
    void Release(std::size_t bytes);

    std::shared_ptr<ScriptOutputs> m_outputs;
    OutboxDeliveries& m_deliveries;
    // The bytes of removed rows and cut text, whose pages the file still
    // holds until the vacuum or a newer row takes them.
    std::size_t m_unreturned = 0;
    // What the outbox counts within the disk budget now.
    std::size_t m_counted = 0;
    bool m_vacuumDue = false;
};
} // namespace Scripts
