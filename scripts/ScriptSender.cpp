#include "scripts/ScriptSender.h"

#include "common/LogManager.h"
#include "scripts/PendingResults.h"
#include "scripts/ScriptOutbox.h"
#include "soap/client/Connection.h"

#include <algorithm>
#include <optional>

namespace Scripts
{
ScriptSender::ScriptSender(Options options)
    : m_options(std::move(options)), m_pauseSeconds(m_options.pauseSeconds)
{
}

ScriptSender::~ScriptSender()
{
    Stop();
}

void ScriptSender::OfferEarlierRun(bool more)
{
    m_leftElsewhere = more;
    if (m_options.outbox)
    {
        {
            const std::lock_guard<std::mutex> lock(m_earlierMutex);
            m_earlierUpTo = std::max(m_earlierUpTo, m_options.outbox->LeftByEarlierRun());
        }
        m_whenOutboxOpens = m_options.outbox->WhenOpened([this](std::int64_t upTo, std::int64_t endedFrom)
                                                         { EarlierOpened(upTo, endedFrom); });
        // It may have opened since it was asked above.
        EarlierOpened(m_options.outbox->LeftByEarlierRun());
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stopping && (more || EarlierLeft()))
        Start();
}

void ScriptSender::EarlierOpened(std::int64_t upTo, std::int64_t endedFrom)
{
    {
        const std::lock_guard<std::mutex> lock(m_earlierMutex);
        m_earlierUpTo = std::max(m_earlierUpTo, upTo);
        // What the open ended of an earlier run is offered now, as at a
        // start, though the pages went past it while it waited or ran.
        if (endedFrom > 0)
            m_earlierAfter = std::min(m_earlierAfter, endedFrom - 1);
    }
    // What an earlier run left elsewhere waited for the outbox too.
    const bool takeOver = m_leftElsewhere && m_options.takeOver && !m_takenOver;
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stopping && (EarlierLeft() || takeOver))
        Start();
}

bool ScriptSender::EarlierLeft() const
{
    const std::lock_guard<std::mutex> lock(m_earlierMutex);
    return m_earlierAfter < m_earlierUpTo;
}

std::vector<ScriptSender::ItemPtr> ScriptSender::NextEarlier(std::size_t most)
{
    std::vector<ItemPtr> items;
    if (!m_options.outbox || !m_options.earlierItem)
        return items;
    // Taken over once the outbox can hold it; only the thread pages.
    if (m_options.takeOver && !m_takenOver && m_options.outbox->IsOpen())
    {
        m_takenOver = true;
        const std::int64_t highest = m_options.takeOver();
        const std::lock_guard<std::mutex> lock(m_earlierMutex);
        m_earlierUpTo = std::max(m_earlierUpTo, highest);
    }
    std::vector<std::int64_t> ids;
    {
        const std::lock_guard<std::mutex> lock(m_earlierMutex);
        if (m_earlierAfter >= m_earlierUpTo || most == 0)
            return items;
        ids = m_options.outbox->Ended(m_options.earlierKind, m_earlierAfter, m_earlierUpTo, most);
        m_earlierAfter = ids.empty() ? m_earlierUpTo : ids.back();
    }
    for (const std::int64_t id : ids)
        if (ItemPtr item = m_options.earlierItem(id))
            items.push_back(std::move(item));
    return items;
}

void ScriptSender::Stop()
{
    // Waits for a call of the outbox under way.
    m_whenOutboxOpens.reset();
    std::thread thread;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable())
        thread.join();
}

bool ScriptSender::Queue(ItemPtr item)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return false;
    const auto queued = std::find_if(m_queue.begin(), m_queue.end(),
                                     [&](const Entry& entry) { return item->Same(*entry.item); });
    if (queued != m_queue.end())
    {
        OVIK_LOG(debug) << "The " << m_options.what << " of " << item->Describe() << " is queued already";
        item->Twin(*queued->item);
        return true;
    }
    m_queue.push_back({m_nextId++, std::move(item)});
    OVIK_LOG(debug) << "Insert " << m_queue.back().item->Name()
                    << " into output_queue. New queue size: " << m_queue.size();
    Start();
    return true;
}

void ScriptSender::Start()
{
    if (m_running)
    {
        OVIK_LOG(debug) << "The " << m_options.what << " sender is already running.";
        return;
    }
    // A thread that found the queue empty cleared the flag in its last
    // locked section and takes the lock no more, so it can be joined here.
    if (m_thread.joinable())
        m_thread.join();
    m_running = true;
    OVIK_LOG(debug) << "The " << m_options.what << " sender is not running...Start it...";
    m_thread = std::thread(&ScriptSender::Loop, this);
}

std::size_t ScriptSender::RemoveIf(const std::function<bool(const Item&)>& picked)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t before = m_queue.size();
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [&](const Entry& entry) { return picked(*entry.item); }),
                  m_queue.end());
    return before - m_queue.size();
}

void ScriptSender::ServerReached()
{
    {
        const std::lock_guard<std::mutex> lock(m_givenUpMutex);
        if (m_givenUp.empty() && m_offerAgain.empty())
            return;
        if (!m_givenUp.empty())
            OVIK_LOG(info) << m_givenUp.size() << " " << m_options.what
                           << "(s) that ran out of attempts are offered again: the server answers";
        m_offerAgain.insert(m_offerAgain.end(), std::make_move_iterator(m_givenUp.begin()),
                            std::make_move_iterator(m_givenUp.end()));
        m_givenUp.clear();
    }
    // The queue's lock may be held while an item's row is removed, behind
    // the outbox's vacuum: the caller does not wait. The thread at work then
    // takes them on its next pass; one that is not starts with the next call.
    const std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (lock.owns_lock() && !m_stopping)
        Start();
}

std::size_t ScriptSender::Size() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

bool ScriptSender::Running() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

bool ScriptSender::MoreToOffer() const
{
    {
        const std::lock_guard<std::mutex> lock(m_givenUpMutex);
        if (!m_offerAgain.empty())
            return true;
    }
    return EarlierLeft();
}

bool ScriptSender::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, duration, [this] { return m_stopping; });
}

void ScriptSender::QueueOfferedAgainAndEarlier()
{
    std::vector<std::function<ItemPtr()>> again;
    std::size_t queued = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const std::lock_guard<std::mutex> offered(m_givenUpMutex);
        while (!m_offerAgain.empty() && m_queue.size() + again.size() < Page)
        {
            again.push_back(std::move(m_offerAgain.front()));
            m_offerAgain.pop_front();
        }
        queued = m_queue.size() + again.size();
    }
    for (const auto& find : again)
        if (ItemPtr item = find())
        {
            item->offeredAgain = true;
            Queue(std::move(item));
        }
    if (queued >= Page)
        return;
    for (auto& item : NextEarlier(Page - queued))
        Queue(std::move(item));
}

bool ScriptSender::RemoveAndContinue(std::uint64_t id, bool delivered, bool forget)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry =
        std::find_if(m_queue.begin(), m_queue.end(), [id](const Entry& queued) { return queued.id == id; });
    if (entry != m_queue.end())
    {
        if (delivered)
            entry->item->Delivered();
        else if (forget)
            entry->item->Forget();
        // Kept, it waits for an exchange with the server to succeed, once.
        else if (!entry->item->offeredAgain)
            if (auto again = entry->item->Again())
            {
                const std::lock_guard<std::mutex> offered(m_givenUpMutex);
                m_givenUp.push_back(std::move(again));
                if (m_givenUp.size() > MaxGivenUp)
                    m_givenUp.pop_front();
            }
        OVIK_LOG(debug) << "Removed " << entry->item->Name()
                        << " from the output queue. New queue size: " << m_queue.size() - 1;
        m_queue.erase(entry);
    }
    if (!m_queue.empty() || MoreToOffer())
        return true;
    m_running = false;
    OVIK_LOG(debug) << "The " << m_options.what << " queue is empty: its sender ends";
    return false;
}

void ScriptSender::Loop()
{
    const std::unique_ptr<Connection> connection = m_options.connect ? m_options.connect() : nullptr;
    // The attempts belong to the item at the front: a new front starts at 1.
    std::uint64_t attemptsOf = 0;
    int attempts = 0;
    for (;;)
    {
        if (!Pause(m_options.beforeEachPass))
            break;
        QueueOfferedAgainAndEarlier();
        Entry front;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty() && !MoreToOffer())
            {
                m_running = false;
                OVIK_LOG(debug) << "The " << m_options.what << " queue is empty: its sender ends";
                return;
            }
            if (m_queue.empty())
                continue;
            front = m_queue.front();
        }
        if (front.id != attemptsOf)
        {
            attemptsOf = front.id;
            attempts = 0;
        }
        const Item& item = *front.item;
        if (!item.Valid())
        {
            OVIK_LOG(warning) << "Something wrong with " << item.Describe() << ". Skipping it...";
            if (!RemoveAndContinue(front.id, false, true))
                return;
            continue;
        }
        if (attempts >= MaxAttempts)
        {
            item.LogGivenUp(attempts);
            if (!RemoveAndContinue(front.id, false, false))
                return;
            continue;
        }
        // A stop lets the process end only once what the server took is no
        // longer kept as owed: ended between the answer and the removal of
        // its row, the next start would send it again. Once a stop has
        // begun, no attempt begins: what is kept goes at the next start.
        std::optional<PendingResult> delivering;
        if (!PendingResult::BeginDelivery(delivering))
            break;
        // What the outbox's budget gives up meanwhile may be what this
        // delivery read: said lost only if it does not end taken.
        std::optional<ScriptOutbox::Delivery> reading;
        if (m_options.outbox)
            reading.emplace(*m_options.outbox);
        ++attempts;
        OVIK_LOG(debug) << attempts << " attempt to send " << item.Describe();
        SendAnswer answer;
        try
        {
            // Its exchange is left to end by the stop's cut of the others.
            const Connection::Delivery exchange;
            answer = item.Send(connection.get());
        }
        catch (const std::exception& error)
        {
            answer.result = SendAnswer::Failed;
            answer.error = error.what();
        }
        if (answer.result == SendAnswer::Sent)
        {
            OVIK_LOG(debug) << "Successfully sent " << item.Describe();
            // The server answers: what ran out of attempts goes again.
            ServerReached();
            const bool more = RemoveAndContinue(front.id, true, false);
            reading.reset();
            delivering.reset();
            if (!more)
                return;
        }
        else
        {
            reading.reset();
            delivering.reset();
            if (m_options.followRetryAfter && answer.result == SendAnswer::Refused &&
                answer.retryAfterSeconds > 0)
            {
                m_pauseSeconds = answer.retryAfterSeconds;
                OVIK_LOG(debug) << "Setting 'retry_after' to " << m_pauseSeconds << " seconds";
            }
            OVIK_LOG(warning) << "Failed to send " << item.Describe() << ": "
                              << (answer.error.empty() ? std::string("no error message") : answer.error);
        }
        OVIK_LOG(debug) << "Sleep for " << m_pauseSeconds << " x " << m_options.second.count() << " ms";
        if (!Pause(m_options.second * m_pauseSeconds))
            break;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    if (!m_queue.empty())
        OVIK_LOG(warning) << "The agent stops: " << m_queue.size() << " " << m_options.what
                          << "(s) not sent; those kept on disk go after the next start";
}
} // namespace Scripts
