#pragma once
// The only way kernels go parallel. Work is cut into chunks whose boundaries depend on the
// problem size alone, never on the thread count; reductions combine chunk results in chunk
// order (left piece first), so every result is the same on one worker or on many.
// Loops run on the task arena of the caller: a fit's own arena, or the process-wide pool.
// An exception thrown in a worker (an InternalFailure) reaches the calling thread.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace quorvel {

inline std::size_t chunk_count(std::size_t n, std::size_t chunk) {
  chunk = std::max<std::size_t>(chunk, 1);
  return (n + chunk - 1) / chunk;
}

// Calls body(begin, end) over [0, n) in chunks of `chunk` items. Runs inline when there is a
// single chunk or n is below `sequential_below`.
template <class Body>
void parallel_chunks(std::size_t n, std::size_t chunk, Body&& body, std::size_t sequential_below = 0) {
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunks = chunk_count(n, chunk);
  if (chunks <= 1 || n < sequential_below) {
    for (std::size_t c = 0; c < chunks; ++c) body(c * chunk, std::min(n, (c + 1) * chunk));
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, chunks, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c < r.end(); ++c) body(c * chunk, std::min(n, (c + 1) * chunk));
      },
      tbb::simple_partitioner());
}

// Calls body(i) for every i in [0, n); each index is its own task unit.
template <class Body>
void parallel_for_each_index(std::size_t n, Body&& body, std::size_t sequential_below = 2) {
  parallel_chunks(
      n, 1, [&](std::size_t b, std::size_t e) { for (std::size_t i = b; i < e; ++i) body(i); },
      sequential_below);
}

// Maps each chunk to a T with map(begin, end) and folds the chunk results left to right with
// combine(acc, next). Deterministic whatever the number of threads.
template <class T, class Map, class Combine>
T parallel_reduce_ordered(std::size_t n, std::size_t chunk, T init, Map&& map, Combine&& combine,
                          std::size_t sequential_below = 0) {
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunks = chunk_count(n, chunk);
  std::vector<T> parts(chunks, init);
  parallel_chunks(
      n, chunk, [&](std::size_t b, std::size_t e) { parts[b / chunk] = map(b, e); }, sequential_below);
  T acc = std::move(init);
  for (auto& p : parts) acc = combine(std::move(acc), std::move(p));
  return acc;
}

// Runs left() and right() side by side and returns when both are done; the two must not write
// to the same memory. An exception in either reaches the caller.
template <class Left, class Right>
void fork_join(Left&& left, Right&& right) {
  tbb::parallel_invoke(std::forward<Left>(left), std::forward<Right>(right));
}

}  // namespace quorvel
