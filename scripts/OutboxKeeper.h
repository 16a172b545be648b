#pragma once

// The script outbox's keeper: one thread that opens a store that could not
// be opened, makes a read-only one writable once it can be, gives the room
// of removals back, and writes what the store refused (held records,
// removals, marks) a few times a second until it takes them. It owns the
// thread, its wake-up and its end; what each step does is the outbox's.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Scripts
{
class OutboxKeeper
{
  public:
    enum class Due
    {
        Nothing,
        // The store is closed: attempted now and then, unlocked.
        Open,
        // The store can only be read: made writable once it can be.
        Reopen,
        Vacuum,
        // Held records or refused changes wait for the store.
        Owed,
    };
    class Steps
    {
      public:
        // Under the lock: what is due now.
        virtual Due Next() const = 0;
        // Unlocked: one attempt; true once the store is open.
        virtual bool OpenStore() = 0;
        // Unlocked: a read-only store that can be written now is swapped for a writable one.
        virtual void ReopenForWriting() = 0;
        // Under `lock`, which each step frees.
        virtual void Vacuum(std::unique_lock<std::mutex>& lock) = 0;
        // Under the lock: one attempt at what is owed.
        virtual void WriteOwed() = 0;

      protected:
        ~Steps() = default;
    };

    // Between attempts to open a store that could not be opened, or to
    // write a read-only one.
    static constexpr std::chrono::seconds OpenPause{2};
    // Between attempts to write what the open store refused.
    static constexpr std::chrono::milliseconds OwedPause{250};

    OutboxKeeper(std::mutex& mutex, Steps& steps) : m_mutex(mutex), m_steps(steps) {}
    ~OutboxKeeper() { Stop(); }
    OutboxKeeper(const OutboxKeeper&) = delete;
    OutboxKeeper& operator=(const OutboxKeeper&) = delete;

    void Start();
    // Ends the thread and waits for it; the caller does not hold the lock.
    void Stop();
    // Under the lock or not: something may be due.
    void Wake() { m_wake.notify_all(); }
    // Under `lock`: waits until `done` or the keeper ends.
    template <typename Done> void WaitUntil(std::unique_lock<std::mutex>& lock, Done done)
    {
        m_wake.wait(lock, [&] { return m_ending || done(); });
    }

  private:
    void Keep();

    std::mutex& m_mutex;
    Steps& m_steps;
    std::condition_variable m_wake;
    // Under the lock.
    bool m_ending = false;
    std::thread m_thread;
};
} // namespace Scripts
