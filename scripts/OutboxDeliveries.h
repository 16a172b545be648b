#pragma once

// The script outbox's deliveries in flight, and what the disk budget gave
// up under them. A delivery runs from its attempt until what the server took
// is removed or marked, on the sender's thread; a row the budget removes or
// cuts meanwhile may be the one that delivery read, and the server may still
// take it whole. So the warning that a kept result went before the server
// took it waits until the deliveries in flight at that moment have ended,
// and is said only when none of them took it (its removal or mark on a
// delivery's thread is the server's taking); otherwise one info line says
// that the server took it. With no delivery in flight the warning is said at
// once. It owns the open deliveries and those lines; its lock is taken after
// the outbox's, and a delivery's start and end wait for no store.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Scripts
{
class OutboxDeliveries
{
  public:
    // One delivery in flight, on this thread.
    class Delivery
    {
      public:
        explicit Delivery(OutboxDeliveries& deliveries);
        ~Delivery();
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;

      private:
        OutboxDeliveries& m_deliveries;
        const std::uint64_t m_number;
        const OutboxDeliveries* const m_outer;
    };

    // The budget gave up the row: `warning` says it went before the server
    // took it, `taken` that the server took it all the same.
    void GaveUp(std::int64_t row, std::string warning, std::string taken);
    // The row is removed or marked as the server took it: on a delivery's
    // thread, the server took what was given up of it.
    void Taken(std::int64_t row);

  private:
    struct GivenUp
    {
        std::int64_t row;
        std::string warning;
        std::string taken;
        // The deliveries in flight when it went.
        std::set<std::uint64_t> waitsFor;
    };
    std::uint64_t Begin();
    void End(std::uint64_t number);

    std::mutex m_mutex;
    std::uint64_t m_next = 0;
    std::set<std::uint64_t> m_open;
    std::vector<GivenUp> m_givenUp;
};
} // namespace Scripts
