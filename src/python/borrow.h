#pragma once
// The borrow flag of a Python-visible object: 0 = free, n > 0 = n shared borrows, -1 = one
// exclusive borrow. Readers share, writers exclude; a conflicting call fails at once with a
// RuntimeError instead of waiting. The guards give the borrow back on every path.
#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/result.h"

namespace quorvel::python {

class BorrowFlag {
 public:
  bool try_shared() noexcept {
    std::int64_t v = v_.load(std::memory_order_relaxed);
    do {
      if (v < 0) return false;
    } while (!v_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { v_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    std::int64_t expected = 0;
    return v_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { v_.store(0, std::memory_order_release); }
  std::int64_t state() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

template <bool Exclusive>
class BorrowGuard {
 public:
  static Result<BorrowGuard> take(BorrowFlag& flag) {
    if constexpr (Exclusive) {
      if (!flag.try_exclusive()) return Error::runtime("Already borrowed");
    } else {
      if (!flag.try_shared()) return Error::runtime("Already mutably borrowed");
    }
    return BorrowGuard(flag);
  }
  BorrowGuard(BorrowGuard&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  BorrowGuard(const BorrowGuard&) = delete;
  ~BorrowGuard() {
    if (flag_ == nullptr) return;
    if constexpr (Exclusive)
      flag_->release_exclusive();
    else
      flag_->release_shared();
  }

 private:
  explicit BorrowGuard(BorrowFlag& f) : flag_(&f) {}
  BorrowFlag* flag_;
};

using SharedBorrow = BorrowGuard<false>;
using ExclusiveBorrow = BorrowGuard<true>;

}  // namespace quorvel::python
