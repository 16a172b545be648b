#pragma once

// The stop's registry of what must reach the script outbox or the server
// before the process ends: a script's result, from the start of its shell
// until its row is kept (and an answer's scripts until the last is kept as
// waiting), and a delivery, from its attempt until the row of what the server
// took is gone. It owns their counts and the stop's lines about them. It
// promises: no delivery begins once a stop has begun (RefuseDeliveries), so
// the stop waits only for those already in flight; a stop that ends the
// process with some left says which (a delivery cut at the bound is the one
// result that may reach the server twice, and the line says so), and says
// nothing when every one ended.

#include <chrono>
#include <optional>

namespace Scripts
{

// One result or delivery the stop waits for, counted while it lives.
class PendingResult
{
  public:
    // A result being kept.
    PendingResult();
    ~PendingResult();
    PendingResult(const PendingResult&) = delete;
    PendingResult& operator=(const PendingResult&) = delete;

    // A delivery begins (into `delivery`) only until a stop has begun;
    // false then.
    static bool BeginDelivery(std::optional<PendingResult>& delivery);

  private:
    // Only BeginDelivery names a delivery.
    struct Delivery
    {
    };

  public:
    explicit PendingResult(Delivery);

  private:
    bool m_delivery = false;
};

// A stop has begun (either signal, or a request): no delivery begins from
// now on.
void RefuseDeliveries();
// Waits until no delivery is in flight, or `until`: false when some still
// are then, which is said once ("a delivery in flight was cut; ...").
bool EndDeliveries(std::chrono::steady_clock::time_point until);
// Waits until no result is being kept and no delivery is in flight, or
// `until`: false when some are left then, each kind said once.
bool EndPendingResults(std::chrono::steady_clock::time_point until);
} // namespace Scripts
