/*
 * Passes type-erased function pointers and contexts to oneTBB; both calls block until their tasks
 * finish, so contexts may live on the caller's stack.
 */
#include "platform/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>

namespace quorvel::parallel_detail {

void run_chunks(std::size_t chunks, ChunkFn fn, void* context) {
  // Grain size 1 with simple_partitioner splits down to single chunks.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, chunks, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c < r.end(); ++c) fn(context, c);
      },
      tbb::simple_partitioner());
}

void run_pair(TaskFn left, void* left_context, TaskFn right, void* right_context) {
  tbb::parallel_invoke([&] { left(left_context); }, [&] { right(right_context); });
}

}  // namespace quorvel::parallel_detail
