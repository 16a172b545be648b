#include "scripts/ScriptOutbox.h"

#include "common/LogManager.h"
#include "scripts/OutboxReads.h"
#include "scripts/OutboxRows.h"
#include "util/LogText.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <thread>

namespace Scripts
{
namespace
{
// What the writes wait for another process's lock in use, at the stop's
// last attempt, and at the keeper's attempts at what the store refused:
// writers wait for the keeper meanwhile.
constexpr int BusyMilliseconds = OutboxStore::BusyMilliseconds;
constexpr int LastBusyMilliseconds = 500;
constexpr int OwedBusyMilliseconds = 100;

} // namespace

struct ScriptOutbox::Listeners
{
    std::mutex mutex;
    int last = 0;
    std::map<int, std::function<void(std::int64_t, std::int64_t)>> calls;

    // Outside the outbox's lock.
    void Call(std::int64_t upTo, std::int64_t endedFrom)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [number, call] : calls)
            call(upTo, endedFrom);
    }
};

class ScriptOutbox::Keeping final : public OutboxKeeper::Steps
{
  public:
    explicit Keeping(ScriptOutbox& outbox) : m_outbox(outbox) {}

    OutboxKeeper::Due Next() const override
    {
        if (!m_outbox.m_store.Open())
            return OutboxKeeper::Due::Open;
        if (m_outbox.m_store.ReadOnly())
            return OutboxKeeper::Due::Reopen;
        if (m_outbox.m_budget.VacuumDue())
            return OutboxKeeper::Due::Vacuum;
        if (!m_outbox.m_held.Empty())
            return OutboxKeeper::Due::Owed;
        return OutboxKeeper::Due::Nothing;
    }

    bool OpenStore() override
    {
        auto opened = m_outbox.m_store.Attempt(false);
        if (!opened)
            return false;
        Install(*opened, [this] { return !m_outbox.m_store.Open(); });
        return true;
    }

    void ReopenForWriting() override
    {
        if (!m_outbox.m_store.CanBeWritten())
            return;
        // Opened beside the read-only store, which serves until the swap.
        if (auto opened = m_outbox.m_store.Attempt(false, true, m_outbox.m_heldCount))
            Install(*opened, [this] { return m_outbox.m_store.ReadOnly(); });
    }

    void Vacuum(std::unique_lock<std::mutex>& lock) override { m_outbox.VacuumInSteps(lock); }

    void WriteOwed() override
    {
        m_outbox.m_store.SetBusy(OwedBusyMilliseconds);
        m_outbox.WriteOwed(true);
        m_outbox.m_store.SetBusy(BusyMilliseconds);
    }

  private:
    // The store opened serves when it replaces what `still` says is there
    // still; those listening learn it outside the lock.
    template <typename Still> void Install(OpenedStore& opened, Still still)
    {
        {
            const auto lock = m_outbox.Turn();
            if (!still() || !m_outbox.Install(opened, false))
                return;
        }
        m_outbox.m_listeners->Call(m_outbox.m_leftByEarlierRun, opened.endedFrom);
    }

    ScriptOutbox& m_outbox;
};

ScriptOutbox::ScriptOutbox(std::filesystem::path file, std::shared_ptr<ScriptOutputs> outputs)
    : m_outputs(std::move(outputs)), m_store(std::move(file)), m_budget(m_outputs, m_deliveries),
      m_writes(m_budget, m_held), m_listeners(std::make_shared<Listeners>()),
      m_keeping(std::make_unique<Keeping>(*this)),
      m_keeper(std::make_unique<OutboxKeeper>(m_mutex, *m_keeping))
{
    if (auto opened = m_store.Attempt(true))
    {
        const auto lock = Turn();
        Install(*opened, true);
    }
    if (m_outputs)
        m_outputs->ShareBudgetWith(this);
    m_keeper->Start();
}

ScriptOutbox::~ScriptOutbox()
{
    if (m_outputs)
        m_outputs->ShareBudgetWith(nullptr);
    m_keeper->Stop();
    WriteHeldNow();
}

bool ScriptOutbox::Install(OpenedStore& opened, bool first)
{
    const std::size_t held = m_held.Records();
    const bool owedChanges = !m_held.Owed().empty();
    const bool wasReadOnly = m_store.ReadOnly();
    if (!m_store.Install(opened))
        return false;
    SQLite::Database& database = *m_store.ForReading();
    const bool readOnly = m_store.ReadOnly();
    m_writes.Opened(database, opened.highest, !readOnly);
    if (m_leftByEarlierRun == 0)
        m_leftByEarlierRun = opened.highest;
    m_budget.CountStore(opened.bytes);
    m_toldHeld = false;
    m_keeper->Wake();
    if (readOnly)
    {
        OVIK_LOG(error) << "The script outbox " << Util::LogSafeText(m_store.File().string())
                        << " can be read but not written (" << Util::LogSafeText(opened.whyReadOnly)
                        << "): its " << opened.rows
                        << " ended record(s) are offered, and new results are held in memory until it "
                           "can be written; a stop before then loses them";
        return true;
    }
    // What a crash left between a removal and its vacuum.
    m_budget.VacuumAnyway();
    // What went meanwhile goes now, then what was held.
    WriteOwed(false);
    std::int64_t rows = opened.rows;
    std::size_t bytes = opened.bytes;
    if (owedChanges)
        try
        {
            const RowsAndBytes left = OwedUpTo(database, m_leftByEarlierRun);
            rows = left.rows;
            bytes = left.bytes;
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(debug) << "The script outbox could not count what it holds: "
                            << Util::LogSafeText(error.what());
        }
    if (rows > 0)
        OVIK_LOG(info) << "The script outbox holds " << rows << " record(s) of an earlier run (" << bytes
                       << " bytes); they are offered again";
    if (!first && m_store.FailedOpens() > 0)
    {
        OVIK_LOG(info) << "The script outbox " << Util::LogSafeText(m_store.File().string())
                       << (wasReadOnly ? " can be written" : " is open") << " after " << m_store.FailedOpens()
                       << " failed attempt(s); the " << held
                       << " record(s) held in memory meanwhile are kept in it";
        m_store.OpenedAgain();
    }
    return true;
}

void ScriptOutbox::CheckDamage(const std::exception& error)
{
    if (!m_store.PutAsideIfDamaged(error))
        return;
    m_budget.ForgetStore();
    // What it owed went with it.
    m_held.ForgetOwed();
    m_keeper->Wake();
}

std::shared_ptr<void> ScriptOutbox::WhenOpened(std::function<void(std::int64_t, std::int64_t)> opened)
{
    const auto listeners = m_listeners;
    int number = 0;
    {
        const std::lock_guard<std::mutex> lock(listeners->mutex);
        number = ++listeners->last;
        listeners->calls.emplace(number, std::move(opened));
    }
    return std::shared_ptr<void>(nullptr,
                                 [listeners, number](void*)
                                 {
                                     const std::lock_guard<std::mutex> lock(listeners->mutex);
                                     listeners->calls.erase(number);
                                 });
}

void ScriptOutbox::VacuumSoon()
{
    if (m_budget.VacuumDue())
        m_keeper->Wake();
}

std::unique_lock<std::mutex> ScriptOutbox::Turn() const
{
    ++m_waiting;
    std::unique_lock<std::mutex> lock(m_mutex);
    --m_waiting;
    return lock;
}

std::unique_lock<std::mutex> ScriptOutbox::TurnUntil(std::chrono::steady_clock::time_point until) const
{
    ++m_waiting;
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    // A timed mutex would not serve the keeper's condition variable; the
    // stop's one wait polls instead.
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < until)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    --m_waiting;
    return lock;
}

void ScriptOutbox::VacuumInSteps(std::unique_lock<std::mutex>& lock)
{
    ++m_vacuuming;
    for (SQLite::Database* database = nullptr;
         (database = m_store.ForWriting()) != nullptr && m_budget.VacuumStep(*database);)
    {
        lock.unlock();
        // Those waiting for the lock go first (a bounded wait): a mutex
        // would let the next step take it again at once.
        for (int i = 0; i < 1000 && m_waiting > 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        lock.lock();
    }
    --m_vacuuming;
    m_keeper->Wake();
}

void ScriptOutbox::WaitForVacuum() const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_keeper->WaitUntil(lock, [this]
                        { return !m_store.ForWriting() || (!m_budget.VacuumDue() && m_vacuuming == 0); });
}

bool ScriptOutbox::IsOpen() const
{
    const auto lock = Turn();
    return m_store.Open();
}

bool ScriptOutbox::GiveUpOldest(std::size_t needed)
{
    auto lock = Turn();
    SQLite::Database* database = m_store.ForWriting();
    if (!database)
        return false;
    try
    {
        // What the server took and the store still holds makes room first.
        std::string failure;
        const bool owed = !m_held.Owed().empty();
        if (!ApplyOwedChanges(*database, failure))
            return false;
        if (!owed && !m_writes.MakeRoom(*database, needed))
            return false;
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not make room in the script outbox (" << Util::LogSafeText(error.what())
                          << ")";
        CheckDamage(error);
        return false;
    }
    // The running output asks again once the budget has the bytes back:
    // given back here, on its own thread.
    VacuumInSteps(lock);
    return true;
}

std::int64_t ScriptOutbox::Add(const OutboxRecord& record, const std::string& what, bool* whole,
                               const std::vector<const OutputFile*>& copies)
{
    return Replace(0, record, what, whole, copies);
}

std::int64_t ScriptOutbox::Replace(std::int64_t id, const OutboxRecord& record, const std::string& what,
                                   bool* whole, const std::vector<const OutputFile*>& copies)
{
    const auto lock = Turn();
    bool ignored = false;
    bool& kept = whole ? *whole : ignored;
    kept = false;
    id = m_held.Resolve(id);
    // Its row went meanwhile (the server took it, or the budget): a new one.
    if (id < 0 && !m_held.Find(id))
        id = 0;
    // While the store refuses writes, this one waits behind those it
    // refused, in the order they came, rather than wait for the store's lock
    // once more: the keeper tries again a few times a second.
    if (!m_store.ForWriting() || id < 0 || !m_held.Empty())
        return Hold(id, record, what, kept, copies);
    std::string failure;
    bool passing = false;
    const std::int64_t written = Keep(id, record, what, kept, copies, failure, passing);
    VacuumSoon();
    if (written != 0 || failure.empty())
        return written;
    // A damaged store was put aside meanwhile: the record goes into the new one.
    if (!m_store.Open())
        return Hold(0, record, what, kept, copies);
    if (!passing)
    {
        OVIK_LOG(warning) << "Could not keep the result of " << what << " in the script outbox ("
                          << Util::LogSafeText(failure) << "); a stop before it is sent loses it";
        return 0;
    }
    if (!m_toldRefused)
        OVIK_LOG(warning) << "The script outbox could not take the result of " << what << " ("
                          << Util::LogSafeText(failure)
                          << "); it is held in memory and written once the outbox takes writes again";
    else
        OVIK_LOG(debug) << "The script outbox still refuses writes (" << Util::LogSafeText(failure)
                        << "): the result of " << what << " is held in memory";
    m_toldRefused = true;
    return Hold(id, record, what, kept, copies);
}

std::int64_t ScriptOutbox::Keep(std::int64_t id, const OutboxRecord& record, const std::string& what,
                                bool& kept, const std::vector<const OutputFile*>& copies,
                                std::string& failure, bool& passing)
{
    failure.clear();
    passing = false;
    try
    {
        return m_writes.Keep(*m_store.ForWriting(), id, record, what, kept, copies);
    }
    catch (const std::exception& error)
    {
        failure = error.what();
        if (failure.empty())
            failure = "unknown error";
        passing = OutboxStore::Passes(error);
        CheckDamage(error);
        return 0;
    }
}

std::int64_t ScriptOutbox::Hold(std::int64_t id, const OutboxRecord& record, const std::string& what,
                                bool& kept, const std::vector<const OutputFile*>& copies)
{
    const bool open = m_store.Open();
    if (open)
        OVIK_LOG(debug) << "The result of " << what << " is held in memory until the script outbox takes it";
    else if (!m_toldHeld)
        OVIK_LOG(warning) << "The result of " << what
                          << " is held in memory until the script outbox can be opened; a stop before then "
                             "loses it";
    else
        OVIK_LOG(debug) << "The result of " << what << " is held in memory until the script outbox opens";
    m_toldHeld = m_toldHeld || !open;
    const std::int64_t held = m_held.Hold(id, record, what, kept, copies);
    m_heldCount = m_held.Records();
    // The keeper writes it once the store takes writes again.
    m_keeper->Wake();
    return held;
}

bool ScriptOutbox::ApplyOwedChanges(SQLite::Database& database, std::string& failure)
{
    if (m_held.Owed().empty())
        return true;
    const std::map<std::int64_t, bool> owed = m_held.Owed();
    try
    {
        m_writes.Apply(database, owed);
    }
    catch (const std::exception& error)
    {
        failure = error.what();
        const bool passing = OutboxStore::Passes(error);
        if (!passing)
            OVIK_LOG(warning) << "Could not remove what the server took from the script outbox ("
                              << Util::LogSafeText(failure) << "); " << owed.size()
                              << " record(s) may be sent again at the next start";
        CheckDamage(error);
        if (passing && m_store.Open())
            return false;
        m_held.ForgetOwed();
        return true;
    }
    for (const auto& [row, removed] : owed)
        m_held.Settled(row);
    if (m_toldRefused)
        OVIK_LOG(info) << "The script outbox takes writes again: the " << owed.size()
                       << " removal(s) and mark(s) of what the server took are made";
    VacuumSoon();
    return true;
}

bool ScriptOutbox::WriteOwed(bool quietly, std::chrono::steady_clock::time_point until)
{
    std::size_t written = 0;
    std::size_t lost = 0;
    std::string failure;
    // Each write's busy wait ends by `until` too.
    const auto inTime = [&]
    {
        if (until == std::chrono::steady_clock::time_point::max())
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            failure = "the time ran out";
            return false;
        }
        m_store.SetBusy(static_cast<int>(std::min<std::int64_t>(left.count(), LastBusyMilliseconds)));
        return true;
    };
    SQLite::Database* database = m_store.ForWriting();
    if (database && (!inTime() || !ApplyOwedChanges(*database, failure)))
    {
        if (!quietly)
            OVIK_LOG(debug) << "The script outbox still refuses writes (" << Util::LogSafeText(failure)
                            << ")";
        return false;
    }
    // Oldest first, as they came.
    std::int64_t heldId = 0;
    for (HeldRecords::Held* held = nullptr;
         m_store.ForWriting() && (held = m_held.Oldest(heldId)) != nullptr;)
    {
        if (!inTime())
            break;
        // Its files that are still kept give it their room.
        std::vector<std::shared_ptr<const OutputFile>> alive;
        std::vector<const OutputFile*> copies;
        for (const auto& copy : held->copies)
            if (auto file = copy.lock())
            {
                copies.push_back(file.get());
                alive.push_back(std::move(file));
            }
        bool kept = false;
        bool passing = false;
        const std::string what = Describe(held->record);
        const std::int64_t id = Keep(held->replaces, held->record, what, kept, copies, failure, passing);
        if (id == 0 && !failure.empty() && passing && m_store.Open())
            break;
        if (id != 0)
            ++written;
        else if (!failure.empty())
        {
            // The store turned out damaged and was put aside: the keeper
            // writes the rest into the new one.
            if (!m_store.Open())
                break;
            OVIK_LOG(warning) << "Could not keep the result of " << what << " in the script outbox ("
                              << Util::LogSafeText(failure) << "); a stop before it is sent loses it";
            ++lost;
        }
        else
            ++lost;
        m_held.Written(heldId, id);
        m_heldCount = m_held.Records();
    }
    VacuumSoon();
    if (written > 0 && m_toldRefused)
        OVIK_LOG(info) << "The script outbox takes writes again: " << written
                       << " record(s) held in memory meanwhile are written to it";
    else if (written > 0)
        OVIK_LOG(debug) << written << " record(s) held in memory are written to the script outbox";
    if (m_held.Empty())
    {
        m_toldRefused = false;
        return true;
    }
    if (!quietly || written > 0 || lost > 0)
        OVIK_LOG(debug) << "The script outbox still refuses writes (" << Util::LogSafeText(failure) << "); "
                        << m_held.Records() << " record(s) stay held in memory";
    return false;
}

bool ScriptOutbox::WriteHeldNow(std::chrono::steady_clock::time_point until)
{
    const auto lock = TurnUntil(until);
    if (!lock.owns_lock())
    {
        // A write that waits for the store holds the lock past the stop's
        // time; the records it would have written after it are counted apart.
        if (const std::size_t held = m_heldCount.load(); held > 0)
        {
            OVIK_LOG(error) << "The agent ends with " << held
                            << " result(s) that the script outbox could not take held in memory: its time "
                               "ran out while a write waited for the store; they are lost";
            return false;
        }
        return true;
    }
    if (m_held.Empty())
        return true;
    bool late = false;
    if (m_store.ForWriting())
    {
        // Within the stop's time: its hard end comes at a fixed moment.
        m_store.SetBusy(LastBusyMilliseconds);
        WriteOwed(false, until);
        m_store.SetBusy(BusyMilliseconds);
        late = std::chrono::steady_clock::now() >= until;
    }
    if (m_held.Empty())
        return true;
    const char* why = !m_store.Open()        ? "it cannot be opened"
                      : late                 ? "its time ran out"
                      : m_store.ForWriting() ? "it refuses writes"
                                             : "it can only be read";
    if (m_held.Records() > 0)
        OVIK_LOG(error) << "The agent ends with " << m_held.Records()
                        << " result(s) that the script outbox could not take held in memory: " << why
                        << "; they are lost";
    if (!m_held.Owed().empty())
        OVIK_LOG(error) << "The agent ends with " << m_held.Owed().size()
                        << " removal(s) or mark(s) of what the server took that the script outbox could not "
                           "make: "
                        << why << "; they may be sent again at the next start";
    return false;
}

void ScriptOutbox::Change(std::int64_t row, bool removed)
{
    if (!m_store.Open())
        return;
    SQLite::Database* database = m_store.ForWriting();
    // The store refused writes a moment ago: the keeper makes it, in turn,
    // rather than this caller wait for the store once more.
    if (!database || !m_held.Empty())
    {
        m_held.Owe(row, removed);
        m_keeper->Wake();
        return;
    }
    try
    {
        m_writes.Change(*database, row, removed);
        VacuumSoon();
    }
    catch (const std::exception& error)
    {
        const bool passing = OutboxStore::Passes(error);
        CheckDamage(error);
        if (passing && m_store.Open())
        {
            if (!m_toldRefused)
                OVIK_LOG(warning) << "The script outbox refuses to " << (removed ? "remove" : "mark")
                                  << " record " << row << " (" << Util::LogSafeText(error.what())
                                  << "), which the server took; it is not offered again, and the keeper "
                                     "makes the change once the outbox takes writes again";
            else
                OVIK_LOG(debug) << "The script outbox still refuses writes: the change of record " << row
                                << " waits for the keeper";
            m_toldRefused = true;
            m_held.Owe(row, removed);
            m_keeper->Wake();
        }
        else if (m_store.Open())
            OVIK_LOG(warning) << "Could not " << (removed ? "remove" : "mark") << " record " << row
                              << " of the script outbox (" << Util::LogSafeText(error.what())
                              << "); it may be sent again";
    }
}

void ScriptOutbox::Remove(std::int64_t id)
{
    if (id == 0)
        return;
    const auto lock = Turn();
    id = m_held.Resolve(id);
    m_deliveries.Taken(id);
    if (const HeldRecords::Held* held = m_held.Find(id))
    {
        // The older state the store holds goes with it.
        const std::int64_t heldId = id;
        id = held->replaces;
        m_held.Forget(heldId);
        m_heldCount = m_held.Records();
    }
    if (id > 0)
        Change(id, true);
}

void ScriptOutbox::MarkDelivered(std::int64_t id)
{
    const auto lock = Turn();
    id = m_held.Resolve(id);
    m_deliveries.Taken(id);
    if (HeldRecords::Held* held = m_held.Find(id))
    {
        if (held->record.phase == OutboxRecord::Ended)
            held->record.phase = OutboxRecord::Delivered;
        return;
    }
    if (id > 0)
        Change(id, false);
}

void ScriptOutbox::RemoveTask(std::int64_t taskId, std::int64_t executionId)
{
    const auto lock = Turn();
    m_held.ForgetTask(taskId, executionId);
    m_heldCount = m_held.Records();
    SQLite::Database* database = m_store.ForReading();
    if (!database)
        return;
    std::vector<std::int64_t> ids;
    try
    {
        ids = TaskRows(*database, taskId, executionId);
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not remove the records of a stopped task from the script outbox ("
                          << Util::LogSafeText(error.what()) << ")";
        CheckDamage(error);
        return;
    }
    for (const std::int64_t id : ids)
        Change(id, true);
}

bool ScriptOutbox::Contains(std::int64_t id) const
{
    const auto lock = Turn();
    id = m_held.Resolve(id);
    if (id < 0)
        return m_held.Find(id) != nullptr;
    SQLite::Database* database = m_store.ForReading();
    if (!database || id == 0 || Gone(id))
        return false;
    try
    {
        return RowExists(*database, id);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::optional<OutboxRecord> ScriptOutbox::Read(std::int64_t id) const
{
    const auto lock = Turn();
    id = m_held.Resolve(id);
    if (id < 0)
    {
        const HeldRecords::Held* held = m_held.Find(id);
        return held ? std::optional<OutboxRecord>(held->record) : std::nullopt;
    }
    SQLite::Database* database = m_store.ForReading();
    if (!database || Gone(id))
        return std::nullopt;
    try
    {
        auto record = ReadRow(*database, id);
        if (record && record->phase == OutboxRecord::Ended && m_held.MarkOwed(id))
            record->phase = OutboxRecord::Delivered;
        return record;
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not read record " << id << " of the script outbox ("
                          << Util::LogSafeText(error.what()) << ")";
        const_cast<ScriptOutbox*>(this)->CheckDamage(error);
        return std::nullopt;
    }
}

std::vector<std::int64_t> ScriptOutbox::Ended(int kind, std::int64_t after, std::int64_t upTo,
                                              std::size_t limit) const
{
    std::vector<std::int64_t> ids;
    const auto lock = Turn();
    SQLite::Database* database = m_store.ForReading();
    if (!database)
        return ids;
    try
    {
        // What the server took is not offered again, though the store still holds it.
        ids = EndedRows(*database, kind, after, upTo, limit,
                        [this](std::int64_t id) { return m_held.Owed().count(id) != 0; });
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Could not read the script outbox (" << Util::LogSafeText(error.what()) << ")";
        const_cast<ScriptOutbox*>(this)->CheckDamage(error);
    }
    return ids;
}

std::int64_t ScriptOutbox::FindAdHoc(const std::string& accountId, const std::string& executionId) const
{
    const auto lock = Turn();
    if (const std::int64_t held = m_held.FindAdHoc(accountId, executionId))
        return held;
    SQLite::Database* database = m_store.ForReading();
    if (!database)
        return 0;
    try
    {
        return AdHocRow(*database, accountId, executionId, [this](std::int64_t id) { return Gone(id); });
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

std::size_t ScriptOutbox::Rows() const
{
    const auto lock = Turn();
    std::size_t rows = m_held.Records() - m_held.Replacing();
    SQLite::Database* database = m_store.ForReading();
    if (!database)
        return rows;
    rows += static_cast<std::size_t>(AllRows(*database).rows);
    for (const auto& [row, removed] : m_held.Owed())
        rows -= removed && rows > 0 ? 1 : 0;
    return rows;
}

std::size_t ScriptOutbox::Bytes() const
{
    const auto lock = Turn();
    SQLite::Database* database = m_store.ForReading();
    if (!database)
        return m_held.Bytes();
    return AllRows(*database).bytes;
}

} // namespace Scripts
