#pragma once
// One piece of work run beside the caller as a task of the caller's arena, waited for later, or
// when the holder is dropped. It takes no thread beyond the arena's: a worker runs it between the
// caller's loops, or the caller does when it waits for it first.
#include <exception>
#include <functional>
#include <utility>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace quorvel {

class BackgroundWork {
 public:
  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { settle(); }

  // Whether a piece may run beside the caller: the caller's arena has more than one thread, so
  // the caller asked for parallel work.
  static bool worth_it() { return tbb::this_task_arena::max_concurrency() > 1; }

  // Starts fn(); one piece at a time (a running one is waited for first, its failure dropped).
  void start(std::function<void()> fn) {
    settle();
    group_.run([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }

  // Returns once the piece has run; an exception it threw is rethrown here.
  void wait() {
    group_.wait();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void settle() noexcept {
    try {
      group_.wait();
    } catch (...) {
    }
    error_ = nullptr;
  }

  tbb::task_group group_;
  std::exception_ptr error_;
};

}  // namespace quorvel
