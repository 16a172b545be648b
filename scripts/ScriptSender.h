#pragma once

// The one sender of what scripts owe the server, ad-hoc results and task
// progress alike: a queue of owed items and one thread that sends them in
// order, each up to MaxAttempts times with a pause after every attempt. One
// that runs out of attempts waits for an exchange with the server to succeed
// and is offered again, once; what an earlier run left in the outbox is
// offered a page at a time, and again when the outbox could be opened only
// later. The sender removes no outbox row itself: each item says what its
// delivery does.
//
//   Scripts::ScriptSender sender(options);
//   sender.OfferEarlierRun(false);                 // once its owner is whole
//   sender.Queue(std::make_shared<MyItem>(...));   // starts the thread when none runs
//   sender.ServerReached();                        // after a registration
//   sender.Stop();                                 // at shutdown

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Connection;

namespace Scripts
{
class ScriptOutbox;

// What the server made of one attempt to send an item.
struct SendAnswer
{
    enum Result
    {
        Sent,
        Refused, // an answer with IsError
        Failed,  // no answer: the connection has logged why
    } result = Failed;
    int retryAfterSeconds = 0; // of a refusal
    std::string error;
};

class ScriptSender
{
  public:
    static constexpr int MaxAttempts = 12;
    // Items offered again or left by an earlier run, queued at most this many at a time.
    static constexpr std::size_t Page = 8;
    // Items out of attempts that wait for the server: the newest; the others
    // wait for the server to ask or for the next start.
    static constexpr std::size_t MaxGivenUp = 1000;

    class Item
    {
      public:
        virtual ~Item() = default;
        // For log lines: ids, never contents; the second names it in the
        // queue's own lines.
        virtual std::string Describe() const = 0;
        virtual std::string Name() const { return Describe(); }
        // One that can never be sent goes untried.
        virtual bool Valid() const { return true; }
        // Owed already by the queued item: the new one is not queued, and
        // is told which one stays.
        virtual bool Same(const Item& queued) const = 0;
        virtual void Twin(const Item& queued) const { (void)queued; }
        // One attempt; the connection is the sender thread's (none without a maker).
        virtual SendAnswer Send(Connection* connection) const = 0;
        // The server took it.
        virtual void Delivered() const = 0;
        // It can never be sent: what keeps it goes.
        virtual void Forget() const {}
        // Out of attempts: what finds it again once the server answers, or
        // none when nothing stays owed.
        virtual std::function<std::shared_ptr<Item>()> Again() const = 0;
        // The warning for one out of attempts.
        virtual void LogGivenUp(int attempts) const = 0;

        // Offered again after it ran out of attempts once: it is not again.
        bool offeredAgain = false;
    };
    using ItemPtr = std::shared_ptr<Item>;

    struct Options
    {
        // For its log lines: "automation ad-hoc result", "automation task progress".
        std::string what;
        std::chrono::milliseconds beforeEachPass{1000};
        // The pause after each attempt: this many of `second`; a refusal
        // with a RetryAfter changes it where followRetryAfter is set.
        std::chrono::milliseconds second{1000};
        int pauseSeconds = 5;
        bool followRetryAfter = false;
        // The sender thread's connection; none: items get none.
        std::function<std::unique_ptr<Connection>()> connect;
        // The outbox whose ended rows of `earlierKind` an earlier run left
        // are offered; `earlierItem` makes a row's item on the sender (none:
        // not one to offer).
        std::shared_ptr<ScriptOutbox> outbox;
        int earlierKind = 0;
        std::function<ItemPtr(std::int64_t id)> earlierItem;
        // On the sender, before the first page once the outbox is open: what
        // an earlier run left elsewhere, into the outbox; the highest id it
        // was given, 0 when none.
        std::function<std::int64_t()> takeOver;
    };

    explicit ScriptSender(Options options);
    ~ScriptSender();
    ScriptSender(const ScriptSender&) = delete;
    ScriptSender& operator=(const ScriptSender&) = delete;

    // From now on what an earlier run left is offered, and again each time
    // the outbox opens late; starts the thread when there is any, or when
    // `more` is left elsewhere (the thread reads all of it).
    void OfferEarlierRun(bool more);
    // Queues the item and starts the thread when none runs; false when the
    // sender stops (the item is not queued), true when it is queued or owed
    // by a queued one already.
    bool Queue(ItemPtr item);
    // Removes the queued items the test picks; the count.
    std::size_t RemoveIf(const std::function<bool(const Item&)>& picked);
    // An exchange with the server succeeded: what ran out of attempts is
    // offered again, once each; the caller waits for no outbox.
    void ServerReached();
    std::size_t Size() const;
    bool Running() const;
    // Ends the thread within one pause; it is not restarted.
    void Stop();

  private:
    struct Entry
    {
        std::uint64_t id;
        ItemPtr item;
    };
    void Loop();
    bool Pause(std::chrono::milliseconds duration);
    // Under m_mutex.
    void Start();
    void QueueOfferedAgainAndEarlier();
    // Removes the entry; false when the thread is to end then.
    bool RemoveAndContinue(std::uint64_t id, bool delivered, bool forget);
    bool MoreToOffer() const;
    // The outbox opened late, or became writable, with what an earlier run
    // left up to that id; what the open ended from `endedFrom` on is offered.
    void EarlierOpened(std::int64_t upTo, std::int64_t endedFrom = 0);
    bool EarlierLeft() const;
    // On the sender: at most `most` of the earlier run's items.
    std::vector<ItemPtr> NextEarlier(std::size_t most);

    const Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Entry> m_queue;
    std::uint64_t m_nextId = 1;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
    int m_pauseSeconds; // only the thread touches it
    // Those that ran out of attempts and wait for the server, and those to
    // offer again; their lock is taken after m_mutex, and for no outbox.
    mutable std::mutex m_givenUpMutex;
    std::deque<std::function<ItemPtr()>> m_givenUp;
    std::deque<std::function<ItemPtr()>> m_offerAgain;
    // The earlier run's rows not yet queued are those of ids after the
    // first, up to the second; their lock is taken after m_mutex.
    mutable std::mutex m_earlierMutex;
    std::int64_t m_earlierAfter = 0;
    std::int64_t m_earlierUpTo = 0;
    // Whether the earlier run left some elsewhere, and whether it is taken over.
    std::atomic<bool> m_leftElsewhere{false};
    std::atomic<bool> m_takenOver{false};
    std::shared_ptr<void> m_whenOutboxOpens;
};
} // namespace Scripts
