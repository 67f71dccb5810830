#pragma once
// One piece of work run beside the caller on a thread of its own, waited for later, or when the
// holder is dropped. The piece runs on its own one-thread arena: it takes no worker from the
// caller's pool, and no thread of the pool runs it while waiting for something else.
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <tbb/task_arena.h>

namespace quorvel {

class BackgroundWork {
 public:
  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() {
    if (thread_.joinable()) thread_.join();
  }

  // Whether a piece may run beside the caller: the caller's arena has more than one thread, so
  // the caller asked for parallel work.
  static bool worth_it() { return tbb::this_task_arena::max_concurrency() > 1; }

  // Starts fn(); one piece at a time (a running one is waited for first, its failure dropped).
  void start(std::function<void()> fn) {
    if (thread_.joinable()) thread_.join();
    error_ = nullptr;
    thread_ = std::thread([this, fn = std::move(fn)] {
      try {
        tbb::task_arena solo(1);
        solo.execute(fn);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }

  // Returns once the piece has run; an exception it threw is rethrown here.
  void wait() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace quorvel
