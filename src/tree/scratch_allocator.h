#pragma once
// The allocator of the large arrays the histogram kernels fill and walk (per-row entries, chunk
// sums). resize() leaves new elements uninitialised, so their first write, in the parallel loop
// that fills them, is also their first touch: the pages are faulted in by the workers, not by the
// calling thread zero-filling them first. Blocks of 2 MiB or more are aligned to 2 MiB so the
// system may back them with huge pages where it does so unasked; they are not requested with
// madvise, whose synchronous compaction cost more than the fewer TLB misses saved (measured).
#include <cstddef>
#include <new>
#include <utility>

namespace quorvel {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

template <class T>
struct ScratchAllocator {
  using value_type = T;

  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

  static std::size_t alignment(std::size_t bytes) { return bytes >= kHugePage ? kHugePage : 64; }

  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignment(n * sizeof(T))}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    ::operator delete(p, n * sizeof(T), std::align_val_t{alignment(n * sizeof(T))});
  }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const ScratchAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorvel
