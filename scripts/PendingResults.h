#pragma once

// The stop's registry of what must reach the script outbox before the
// process ends: a script's result, from the start of its shell until its row
// is kept, and a delivery, from its attempt until the row of what the server
// took is gone. It owns nothing but their count; the stop (daemon/Stop.cpp)
// waits, within its time, for none to be left, and from then on no delivery
// begins: one begun after would be cut by the process's end once the server
// may have taken it.

#include <chrono>
#include <optional>

namespace Scripts
{

// One result or delivery the stop waits for, counted while it lives.
class PendingResult
{
  public:
    PendingResult();
    ~PendingResult();
    PendingResult(const PendingResult&) = delete;
    PendingResult& operator=(const PendingResult&) = delete;

    // A delivery begins (into `delivery`) only until the stop has found none
    // left; false then.
    static bool BeginDelivery(std::optional<PendingResult>& delivery);

  private:
    // Counted already: only BeginDelivery can name it.
    struct Counted
    {
    };

  public:
    explicit PendingResult(Counted) {}
};

// False when results are still to be kept at `until`; from then on no
// delivery begins: the process ends.
bool EndPendingResults(std::chrono::steady_clock::time_point until);
} // namespace Scripts
