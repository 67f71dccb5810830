#pragma once
// The worker pool of one training call: its size follows the estimated work so that small
// fits run on one worker and large ones on every processor the process may use. The job runs
// inside a oneTBB arena of exactly that many threads; every parallel loop it starts runs there.
// Exceptions thrown by the job (internal failures) reach the caller.
#include <sched.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <tbb/task_arena.h>

#include "platform/numeric.h"
#include "platform/result.h"

namespace quorvel::python {

// Processors in this process's CPU affinity mask; 1 when it cannot be determined.
inline std::uint64_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

// K of the work estimate: 1 + the largest finite label as an unsigned 64-bit integer
// (negatives count as 0, values beyond the range as 2^64 - 1); a sum that wraps counts as 1;
// 1 when no label is finite.
inline std::uint64_t work_class_count(std::span<const double> labels) {
  bool any = false;
  std::uint64_t top = 0;
  for (double y : labels) {
    if (!std::isfinite(y)) continue;
    const auto v = saturating_cast<std::uint64_t>(y);
    top = any ? std::max(top, v) : v;
    any = true;
  }
  if (!any) return 1;
  const std::uint64_t k = top + 1;  // wraps to 0 only for 2^64 - 1
  return k == 0 ? 1 : k;
}

struct PoolWork {
  std::uint64_t n_rounds = 0;
  std::uint64_t trees_per_round = 1;
  std::uint64_t class_factor = 1;  // K for "multiclass", else 1
  std::uint64_t features = 0;
  std::uint64_t rows = 0;
};

inline constexpr std::uint64_t kWorkPerThread = 400000;

// threads = clamp(work / 400000, 1, available), every product saturating at 2^64 - 1.
inline std::uint64_t fit_thread_count(const PoolWork& w, std::uint64_t available) {
  std::uint64_t a = saturating_mul(std::max<std::uint64_t>(w.n_rounds, 1), w.trees_per_round);
  a = saturating_mul(a, w.class_factor);
  const std::uint64_t work = saturating_mul(a, saturating_mul(w.features, w.rows));
  const std::uint64_t threads = work / kWorkPerThread;
  return std::min(std::max<std::uint64_t>(threads, 1), std::max<std::uint64_t>(available, 1));
}

// Runs `job` on a new arena of `threads` threads (the calling thread included) and returns
// when it has finished. Creating the pool can fail; the job's own exceptions propagate.
template <class Job>
Result<void> run_in_pool(std::uint64_t threads, Job&& job) {
  const int n = static_cast<int>(std::min<std::uint64_t>(threads, 65535));
  tbb::task_arena arena(tbb::task_arena::constraints{}.set_max_concurrency(n));
  try {
    arena.initialize();
  } catch (const std::exception& e) {
    return Error::runtime(std::string("oneTBB thread pool: ") + e.what());
  }
  arena.execute(std::forward<Job>(job));
  return {};
}

}  // namespace quorvel::python
