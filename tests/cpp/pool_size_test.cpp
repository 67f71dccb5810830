#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <tbb/task_arena.h>

#include "platform/failure.h"
#include "python/call_pool.h"

namespace quorvel::python {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PoolSize, ThreadCountFollowsTheWorkEstimate) {
  struct Case { PoolWork w; std::uint64_t available; std::uint64_t threads; };
  const Case cases[] = {
      // 100 rounds x 1 tree x 10 features x 100 rows = 100000: one worker.
      {{100, 1, 1, 10, 100}, 64, 1},
      // 100 x 50 x 2000 = 10^7: 25 workers, capped by the processors.
      {{100, 1, 1, 50, 2000}, 64, 25},
      {{100, 1, 1, 50, 2000}, 8, 8},
      // Zero rounds are sized as one round.
      {{0, 1, 1, 50, 2000}, 64, 1},
      {{0, 1, 1, 400, 2000}, 64, 2},
      // Trees per round and classes multiply the work.
      {{100, 3, 1, 10, 100}, 64, 1},
      {{100, 2, 3, 50, 2000}, 64, 64},
      {{10, 1, 3, 50, 2000}, 64, 7},
      // Exactly 799999 units stay on one worker; 800000 take two.
      {{1, 1, 1, 1, 799999}, 64, 1},
      {{1, 1, 1, 1, 800000}, 64, 2},
      // Empty data still gets one worker; no processors reported counts as one.
      {{5, 1, 1, 0, 1000}, 64, 1},
      {{100, 1, 1, 50, 2000}, 0, 1},
      // Products beyond 2^64 - 1 saturate instead of wrapping to a small number.
      {{kMax, kMax, 1, 1, 1}, 12, 12},
      {{2, 1, 1, std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 12, 12},
      {{1, 1, kMax, 2, 2}, 12, 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_thread_count(c.w, c.available), c.threads)
        << c.w.n_rounds << " rounds, " << c.w.features << " x " << c.w.rows << ", avail " << c.available;
}

TEST(PoolSize, ClassFactorFromFiniteLabels) {
  struct Case { std::vector<double> labels; std::uint64_t k; };
  const Case cases[] = {
      {{0, 1, 2}, 3},
      {{0, 5}, 6},
      {{2.9, 1.0}, 3},
      {{kNan, kNan}, 1},
      {{}, 1},
      {{-4.0, -1.0}, 1},
      {{kInf, 1.0, kNan}, 2},
      {{1e30}, 1},  // saturates at 2^64 - 1; the sum wraps and counts as 1
      {{1.8e19}, 18000000000000000001ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(work_class_count(c.labels), c.k) << c.labels.size();
}

TEST(PoolSize, AvailableProcessorsIsPositive) { EXPECT_GE(available_processors(), 1u); }

TEST(PoolRunner, JobRunsInAnArenaOfExactlyTheRequestedSize) {
  for (std::uint64_t threads : {1u, 2u, 3u}) {
    int seen = 0;
    auto r = run_in_pool(threads, [&] { seen = tbb::this_task_arena::max_concurrency(); });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(seen, static_cast<int>(threads));
  }
}

TEST(PoolRunner, InternalFailuresOfTheJobReachTheCaller) {
  EXPECT_THROW((void)run_in_pool(2, [] { fail("broken invariant"); }), InternalFailure);
  try {
    (void)run_in_pool(2, [] { fail("broken invariant"); });
  } catch (const InternalFailure& f) {
    EXPECT_EQ(f.message(), "broken invariant");
  }
}

}  // namespace
}  // namespace quorvel::python
