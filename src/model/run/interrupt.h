#pragma once
// How a caller stops a fit between trees: the poll the training stages ask, and what they
// throw when it says stop.
#include <atomic>
#include <functional>
#include <thread>

namespace quorvel {

// Asked between trees whether the caller wants the fit stopped (a pending interrupt); true ends
// it by throwing FitInterrupted. May be empty.
using InterruptPoll = std::function<bool()>;

// Thrown when the interrupt poll asked the fit to stop. Not a failure: the caller's own error
// (set by the poll) explains it.
struct FitInterrupted {};

// The interrupt poll at points inside parallel loops. Only the thread that started the fit asks
// it (the caller's poll handles signals on that thread alone, and is not for several threads at
// once); it takes part in the loops, and once the poll said stop every worker stops at its next
// point.
class StopPoints {
 public:
  explicit StopPoints(const InterruptPoll& poll) : poll_(poll), owner_(std::this_thread::get_id()) {}

  void operator()() {
    if (!poll_) return;
    if (std::this_thread::get_id() == owner_ && !stopped_.load(std::memory_order_relaxed) && poll_())
      stopped_.store(true, std::memory_order_relaxed);
    if (stopped_.load(std::memory_order_relaxed)) throw FitInterrupted{};
  }

 private:
  const InterruptPoll& poll_;
  const std::thread::id owner_;
  std::atomic<bool> stopped_{false};
};

}  // namespace quorvel
