#pragma once
// The only way kernels go parallel. Work is cut into chunks whose boundaries depend on the
// problem size alone, never on the thread count; reductions combine chunk results in chunk
// order (left piece first), so every result is the same on one worker or on many.
// Loops run on the task arena of the caller: a fit's own arena, or the process-wide pool.
// An exception thrown in a worker (an InternalFailure) reaches the calling thread.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel {

// The scheduler's side, compiled once (parallel.cpp): the templates below reach it through a
// function pointer and a context, so the files that include this header do not parse the
// scheduler's headers (some 60,000 lines beyond the standard ones).
namespace parallel_detail {
using ChunkFn = void (*)(void* context, std::size_t chunk);
using TaskFn = void (*)(void* context);
// Calls fn(context, c) for every c in [0, chunks), each chunk its own task.
void run_chunks(std::size_t chunks, ChunkFn fn, void* context);
// Runs left(left_context) and right(right_context) side by side.
void run_pair(TaskFn left, void* left_context, TaskFn right, void* right_context);
}  // namespace parallel_detail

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
  struct Context {
    Body& body;
    std::size_t n, chunk;
  } context{body, n, chunk};
  parallel_detail::run_chunks(
      chunks,
      [](void* p, std::size_t c) {
        Context& x = *static_cast<Context*>(p);
        x.body(c * x.chunk, std::min(x.n, (c + 1) * x.chunk));
      },
      &context);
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
  using L = std::remove_reference_t<Left>;
  using R = std::remove_reference_t<Right>;
  // The callables may be const: their addresses pass as void* and come back as what they were.
  void* const l = const_cast<void*>(static_cast<const void*>(std::addressof(left)));
  void* const r = const_cast<void*>(static_cast<const void*>(std::addressof(right)));
  parallel_detail::run_pair([](void* p) { (*static_cast<L*>(p))(); }, l, [](void* p) { (*static_cast<R*>(p))(); }, r);
}

}  // namespace quorvel
