/*
 * Checks that the parallel loops, ordered reductions and fork-join give results that depend on the
 * problem and chunk sizes but not on the number of threads. Apart from the plain chunk arithmetic,
 * the tests run the primitives inside a TBB arena of limited size and compare the outcome with an
 * expected value worked out sequentially or written in the case table. Loop bodies either lock
 * shared containers or write to separate elements, and results are read only after the arena call
 * has returned.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/parallel.h"

namespace quorvel {
namespace {

using Chunk = std::pair<std::size_t, std::size_t>;

constexpr int kThreadCounts[] = {1, 3, 8};

// Runs f in an arena with at most the given number of threads; this is a ceiling, not a promise
// that they all take part. The call blocks until f is done, so f may capture locals by reference.
template <class F>
void on_threads(int threads, F&& f) {
  tbb::task_arena(threads).execute(f);
}

TEST(Parallel, ChunkCount) {
  struct Case {
    std::size_t n, chunk, want;
  };
  // The count is rounded up, so 5 items in chunks of 4 make 2 and 1000 in chunks of 64 make 16. A
  // chunk size of zero counts as one.
  for (const Case& c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{4, 4, 1}, Case{5, 4, 2}, Case{9, 1, 9}, Case{7, 0, 7},
                        Case{1000, 64, 16}})
    EXPECT_EQ(chunk_count(c.n, c.chunk), c.want) << c.n << " / " << c.chunk;
}

TEST(Parallel, ChunkBoundariesDependOnTheSizeAlone) {
  struct Case {
    std::size_t n, chunk, sequential_below;
  };
  // The last two cases sit below and exactly at the sequential threshold. Both must be cut at the
  // same places as a parallel run.
  const Case cases[] = {{0, 5, 0},    {1, 1, 0},    {10, 3, 0},    {1000, 64, 0}, {100, 0, 0},
                        {100, 200, 0}, {5000, 7, 0}, {300, 16, 1000}, {64, 8, 64}};
  for (const Case& c : cases) {
    std::vector<Chunk> want;
    const std::size_t step = c.chunk == 0 ? 1 : c.chunk;
    // The last chunk is cut short at n: 10 items in steps of 3 give 0-3, 3-6, 6-9 and 9-10. With n
    // = 0 no chunk is expected.
    for (std::size_t b = 0; b < c.n; b += step) want.emplace_back(b, std::min(c.n, b + step));
    for (int threads : kThreadCounts) {
      std::mutex m;
      std::vector<Chunk> got;
      on_threads(threads, [&] {
        parallel_chunks(
            c.n, c.chunk,
            [&](std::size_t b, std::size_t e) {
              std::lock_guard<std::mutex> lock(m);
              got.emplace_back(b, e);
            },
            c.sequential_below);
      });
      // Chunks may finish in any order, so they are sorted by their start before the comparison.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "n " << c.n << " chunk " << c.chunk << " threads " << threads;
    }
  }
}

TEST(Parallel, SmallProblemsRunOnTheCallingThread) {
  struct Case {
    const char* name;
    std::size_t n, chunk, sequential_below;
  };
  // Each case stays inline for its own reason: 500 is below 501, one chunk covers everything
  // although the threshold is 0, and a single index leaves nothing to share.
  for (const Case& c : {Case{"below the threshold", 500, 10, 501}, Case{"a single chunk", 500, 500, 0},
                        Case{"one index", 1, 1, 2}}) {
    std::atomic<int> elsewhere{0}, calls{0};
    on_threads(8, [&] {
      // Taken inside the arena, so it names the very thread that starts the loop.
      const std::thread::id caller = std::this_thread::get_id();
      parallel_chunks(
          c.n, c.chunk,
          [&](std::size_t, std::size_t) {
            // Slow enough that idle workers would steal chunks if the loop were handed to them.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            elsewhere += std::this_thread::get_id() != caller;
            ++calls;
          },
          c.sequential_below);
    });
    EXPECT_EQ(elsewhere.load(), 0) << c.name;
    // Running inline must not merge the chunks: the first case still makes 50 calls of 10 indices.
    EXPECT_EQ(static_cast<std::size_t>(calls.load()), chunk_count(c.n, c.chunk)) << c.name;
  }
}

TEST(Parallel, EveryIndexOnce) {
  for (int threads : kThreadCounts) {
    for (std::size_t n : {0, 1, 2, 37, 1000}) {
      // Each index owns one int, so no lock is needed. A skipped index would leave 0 and a
      // repeated one would show as 2.
      std::vector<int> seen(n, 0);
      on_threads(threads, [&] { parallel_for_each_index(n, [&](std::size_t i) { ++seen[i]; }); });
      EXPECT_EQ(seen, std::vector<int>(n, 1)) << n << " on " << threads;
    }
  }
}

TEST(Parallel, ReductionsFoldChunksInOrder) {
  // Neither folding is associative or commutative with the data below: any other order, or a
  // tree-shaped combination, changes the result.
  std::vector<double> x;
  // Near 1e16 doubles are 2 apart, so 1e16 + 1.0 rounds back to 1e16 and the following -1e16
  // leaves 0, while adding the 1.0 last would leave 1.
  for (int i = 0; i < 4000; ++i) x.push_back(i % 3 == 0 ? 1e16 : (i % 3 == 1 ? 1.0 : -1e16));
  const auto sum_chunk = [&](std::size_t b, std::size_t e) {
    double s = 0.0;
    for (std::size_t i = b; i < e; ++i) s += x[i];
    return s;
  };
  for (std::size_t chunk : {1, 7, 64, 4000}) {
    double want_sum = 0.0;
    std::vector<Chunk> want_chunks;
    for (std::size_t b = 0; b < x.size(); b += chunk) {
      const std::size_t e = std::min(x.size(), b + chunk);
      // Halving the accumulator makes each chunk's weight depend on its place: three chunks give
      // s0 / 4 + s1 / 2 + s2.
      want_sum = want_sum * 0.5 + sum_chunk(b, e);
      want_chunks.emplace_back(b, e);
    }
    for (int threads : kThreadCounts) {
      double sum = 0.0;
      std::vector<Chunk> chunks;
      on_threads(threads, [&] {
        sum = parallel_reduce_ordered(x.size(), chunk, 0.0, sum_chunk,
                                      [](double acc, double next) { return acc * 0.5 + next; });
        // Joining the chunk bounds records the fold order itself, so here the result is compared
        // without sorting.
        chunks = parallel_reduce_ordered(
            x.size(), chunk, std::vector<Chunk>(),
            [](std::size_t b, std::size_t e) { return std::vector<Chunk>{{b, e}}; },
            [](std::vector<Chunk> acc, std::vector<Chunk> next) {
              acc.insert(acc.end(), next.begin(), next.end());
              return acc;
            });
      });
      EXPECT_EQ(sum, want_sum) << "chunk " << chunk << " threads " << threads;
      EXPECT_EQ(chunks, want_chunks) << "chunk " << chunk << " threads " << threads;
    }
  }
}

TEST(Parallel, TheLeftPieceWinsTies) {
  // Keep-best folds that replace only on a strictly better score keep the earliest best.
  struct Case {
    const char* name;
    std::vector<int> scores;
    std::size_t want;
  };
  const Case cases[] = {
      {"tie between first and last", {5, 1, 2, 5}, 0},
      {"tie in the middle", {1, 7, 3, 7, 7, 2}, 1},
      {"single best at the end", {1, 1, 1, 9}, 3},
      {"all equal", std::vector<int>(300, 4), 0},
      {"many ties after a lower start", [] {
         std::vector<int> v(1000, 8);
         v[0] = 3;
         return v;
       }(), 1},
  };
  using Best = std::pair<int, std::size_t>;  // score, index
  for (const Case& c : cases) {
    for (int threads : kThreadCounts) {
      for (std::size_t chunk : {1, 2, 64}) {
        // The start score of -1 is below every score in the table, so a real element always
        // replaces it.
        Best best{-1, 0};
        on_threads(threads, [&] {
          best = parallel_reduce_ordered(
              c.scores.size(), chunk, Best{-1, 0},
              [&](std::size_t b, std::size_t e) {
                Best local{-1, 0};
                // Ties have to be settled the same way here and in the fold. For {1, 7, 3, 7, 7,
                // 2} in chunks of 2 the local bests are at 1, 3 and 4, and the strict comparison
                // keeps 1.
                for (std::size_t i = b; i < e; ++i)
                  if (c.scores[i] > local.first) local = {c.scores[i], i};
                return local;
              },
              [](Best acc, Best next) { return next.first > acc.first ? next : acc; });
        });
        EXPECT_EQ(best.second, c.want) << c.name << ", chunk " << chunk << ", threads " << threads;
      }
    }
  }
}

TEST(Parallel, ForkJoinRunsBothSides) {
  for (int threads : kThreadCounts) {
    // Each side fills its own vector, so they need no lock, but both must be finished when
    // fork_join returns.
    std::vector<int> left(10000, 0), right(10000, 0);
    on_threads(threads, [&] {
      fork_join([&] { for (auto& v : left) v = 1; }, [&] { for (auto& v : right) v = 2; });
    });
    EXPECT_EQ(left, std::vector<int>(10000, 1)) << threads;
    EXPECT_EQ(right, std::vector<int>(10000, 2)) << threads;
  }
}

TEST(Parallel, ExceptionsReachTheCaller) {
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"chunks", [] { parallel_chunks(1000, 10, [](std::size_t b, std::size_t) { if (b == 500) fail("chunk 50"); }); }},
      {"chunks run inline",
       [] { parallel_chunks(1000, 10, [](std::size_t b, std::size_t) { if (b == 500) fail("chunk 50"); }, 5000); }},
      {"each index", [] { parallel_for_each_index(100, [](std::size_t i) { if (i == 99) fail("index 99"); }); }},
      {"ordered reduction",
       [] {
         (void)parallel_reduce_ordered(
             1000, 10, 0,
             [](std::size_t b, std::size_t) {
               if (b == 0) fail("first chunk");
               return 1;
             },
             [](int a, int b) { return a + b; });
       }},
      {"fork-join, left side", [] { fork_join([] { fail("left"); }, [] {}); }},
      {"fork-join, right side", [] { fork_join([] {}, [] { fail("right"); }); }},
  };
  for (const Case& c : cases)
    for (int threads : kThreadCounts) {
      bool thrown = false;
      on_threads(threads, [&] {
        // The catch sits inside the arena, right around the primitive, so the test shows that the
        // primitive itself passes the failure on. Another exception type would not set the flag.
        try {
          c.run();
        } catch (const InternalFailure&) {
          thrown = true;
        }
      });
      EXPECT_TRUE(thrown) << c.name << " on " << threads;
    }
}

}  // namespace
}  // namespace quorvel
