#include "scripts/OutboxKeeper.h"

namespace Scripts
{
void OutboxKeeper::Start()
{
    m_thread = std::thread(&OutboxKeeper::Keep, this);
}

void OutboxKeeper::Stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void OutboxKeeper::Keep()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto ending = [this] { return m_ending; };
    while (!m_ending)
        switch (m_steps.Next())
        {
        case Due::Open:
        {
            lock.unlock();
            const bool open = m_steps.OpenStore();
            lock.lock();
            if (!open)
                m_wake.wait_for(lock, OpenPause, ending);
            break;
        }
        case Due::Reopen:
            if (!m_wake.wait_for(lock, OpenPause, ending))
            {
                lock.unlock();
                m_steps.ReopenForWriting();
                lock.lock();
            }
            break;
        case Due::Vacuum:
            m_steps.Vacuum(lock);
            break;
        case Due::Owed:
            // Writers wait for the keeper meanwhile, in the order they came.
            if (!m_wake.wait_for(lock, OwedPause, [this] { return m_ending || m_steps.Next() != Due::Owed; }))
                m_steps.WriteOwed();
            break;
        case Due::Nothing:
            m_wake.wait(lock, [this] { return m_ending || m_steps.Next() != Due::Nothing; });
            break;
        }
}
} // namespace Scripts
