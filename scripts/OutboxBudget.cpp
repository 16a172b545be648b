#include "scripts/OutboxBudget.h"

#include "common/LogManager.h"
#include "scripts/OutboxRows.h"
#include "util/LogText.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <string>

namespace Scripts
{
namespace
{
// The least an older kept output is cut by to make room.
constexpr std::size_t MinimumCut = 1024 * 1024;
// The pages one step of the vacuum moves: the outbox's lock is free between
// steps, so a write waits for no more than one.
constexpr int VacuumStepPages = 16;
} // namespace

void OutboxBudget::Release(std::size_t bytes)
{
    bytes = std::min(bytes, m_counted);
    m_counted -= bytes;
    if (m_outputs && bytes > 0)
        m_outputs->Release(bytes);
}

void OutboxBudget::CountStore(std::size_t bytes)
{
    Release(m_counted);
    if (m_outputs)
        m_outputs->ReserveAnyway(bytes);
    m_counted += bytes;
    // What a crash left between a removal and its vacuum.
    m_vacuumDue = true;
}

void OutboxBudget::ForgetStore()
{
    // Its rows are gone with it, and what waited for its vacuum.
    Release(m_counted);
    m_unreturned = 0;
    m_vacuumDue = false;
}

void OutboxBudget::Unreturned(std::size_t bytes)
{
    m_unreturned += bytes;
    m_vacuumDue = true;
}

bool OutboxBudget::Reserve(SQLite::Database& database, std::size_t size, std::int64_t keep, Reservation& made,
                           const std::vector<const OutputFile*>& copies, const Remove& remove)
{
    if (!m_outputs)
        return true;
    for (;;)
    {
        // The pages of removed rows are the first a newer one takes.
        const std::size_t taken = std::min(size, m_unreturned);
        if (taken == size || m_outputs->Reserve(size - taken, copies))
        {
            m_unreturned -= taken;
            made.fromUnreturned += taken;
            made.fromBudget += size - taken;
            m_counted += size - taken;
            return true;
        }
        if (!DropOldest(database, keep, size - taken, remove))
            return false;
    }
}

void OutboxBudget::GiveBack(const Reservation& made)
{
    // The pages it would have taken are still free; the budget's bytes were never written.
    m_unreturned += made.fromUnreturned;
    if (made.fromUnreturned > 0)
        m_vacuumDue = true;
    Release(made.fromBudget);
}

bool OutboxBudget::DropOldest(SQLite::Database& database, std::int64_t keep, std::size_t needed,
                              const Remove& remove)
{
    // The oldest delivered row makes room, else the oldest ended row of either kind.
    std::int64_t oldest = 0;
    for (const int phase : {OutboxRecord::Delivered, OutboxRecord::Ended})
    {
        for (const int kind : {OutboxRecord::AdHoc, OutboxRecord::Task})
        {
            SQLite::Statement query(database, "SELECT id FROM records WHERE kind = ? AND phase = ? "
                                              "AND id != ? ORDER BY id LIMIT 1");
            query.bind(1, kind);
            query.bind(2, phase);
            query.bind(3, static_cast<std::int64_t>(keep));
            if (query.executeStep())
            {
                const std::int64_t id = query.getColumn(0).getInt64();
                if (oldest == 0 || id < oldest)
                    oldest = id;
            }
        }
        if (oldest != 0 && phase == OutboxRecord::Delivered)
        {
            remove(oldest);
            OVIK_LOG(debug) << "Record " << oldest
                            << " of the script outbox, which the server took, makes room";
            return true;
        }
    }
    if (oldest == 0)
        return false;
    SQLite::Statement read(database, "SELECT kind, execution_id, uuid, task_id, task_execution_id, "
                                     "length(output) FROM records WHERE id = ?");
    read.bind(1, oldest);
    OutboxRecord dropped;
    std::int64_t bytes = 0;
    if (read.executeStep())
    {
        dropped.kind = read.getColumn(0).getInt();
        dropped.executionId = read.getColumn(1).getString();
        dropped.uuid = read.getColumn(2).getString();
        dropped.taskId = read.getColumn(3).getInt64();
        dropped.taskExecutionId = read.getColumn(4).getInt64();
        bytes = read.getColumn(5).getInt64();
    }
    read.reset();
    // An output much longer than the room needed keeps its start, as an
    // output read while the budget is held does: the result is not lost for
    // a smaller one. Cut by at least a mebibyte and a quarter of its text,
    // each rewrite of the text makes room for many: a running output asks
    // for its room a piece at a time.
    const auto cut = std::max<std::int64_t>(
        {static_cast<std::int64_t>(needed), static_cast<std::int64_t>(MinimumCut), bytes / 4});
    if (bytes >= 2 * cut)
    {
        // Its start goes into the pages its whole text leaves: rewritten in
        // place, the file and the log would hold both texts at once.
        SQLite::Statement start(database, "SELECT substr(output, 1, ?) FROM records WHERE id = ?");
        start.bind(1, bytes - cut);
        start.bind(2, oldest);
        std::string kept;
        if (start.executeStep())
        {
            const SQLite::Column text = start.getColumn(0);
            kept.assign(static_cast<const char*>(text.getBlob()), static_cast<std::size_t>(text.getBytes()));
        }
        start.reset();
        AllOrNothing both(database);
        SQLite::Statement clear(database, "UPDATE records SET output = x'' WHERE id = ?");
        clear.bind(1, oldest);
        clear.exec();
        SQLite::Statement shorten(
            database, "UPDATE records SET output = ?, trimmed = 1, bytes = bytes - ? WHERE id = ?");
        shorten.bindNoCopy(1, kept.data(), static_cast<int>(kept.size()));
        shorten.bind(2, cut);
        shorten.bind(3, oldest);
        shorten.exec();
        both.Commit();
        Unreturned(static_cast<std::size_t>(cut));
        m_deliveries.GaveUp(oldest,
                            "The kept output of " + Describe(dropped) + " is cut to " +
                                std::to_string(bytes - cut) +
                                " bytes before the server took it: the script outputs on disk would pass " +
                                std::to_string(DiskBudget()) + " bytes",
                            "The server took the result of " + Describe(dropped) +
                                ", whose kept output the disk budget cut to " + std::to_string(bytes - cut) +
                                " bytes during its delivery");
        return true;
    }
    remove(oldest);
    m_deliveries.GaveUp(oldest,
                        "The kept result of " + Describe(dropped) + " (" + std::to_string(bytes) +
                            " bytes of output) is removed from the outbox before the server took it: the "
                            "script outputs on disk would pass " +
                            std::to_string(DiskBudget()) + " bytes",
                        "The server took the result of " + Describe(dropped) +
                            ", which the disk budget removed from the outbox during its delivery");
    return true;
}

bool OutboxBudget::VacuumStep(SQLite::Database& database)
{
    if (!m_vacuumDue)
        return false;
    try
    {
        // A few pages at a time: the pages moved into the room of the removed
        // ones go through the log, and the checkpoint at the end writes them
        // back and cuts the file, so the log never holds a whole output
        // beside a file that still has its room.
        SQLite::Statement free(database, "PRAGMA freelist_count");
        const std::int64_t left = free.executeStep() ? free.getColumn(0).getInt64() : 0;
        free.reset();
        if (left > 0)
        {
            database.exec("PRAGMA incremental_vacuum(" + std::to_string(VacuumStepPages) + ")");
            // A file made without incremental vacuum keeps its free pages for newer rows.
            if ((free.executeStep() ? free.getColumn(0).getInt64() : 0) < left)
                return true;
            free.reset();
        }
        database.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(debug) << "The script outbox could not give back free room: "
                        << Util::LogSafeText(error.what());
    }
    m_vacuumDue = false;
    Release(m_unreturned);
    m_unreturned = 0;
    return false;
}

} // namespace Scripts
