#pragma once
// The allocator of the large arrays the histogram kernels fill and walk (per-row entries, chunk
// sums). resize() leaves new elements uninitialised, so their first write, in the parallel loop
// that fills them, is also their first touch: the pages are faulted in by the workers, not by the
// calling thread zero-filling them first. Blocks of 2 MiB or more are mapped straight from the
// system, so a freed block goes back at once instead of staying resident in the heap, and are
// aligned to 2 MiB so the system may back them with huge pages where it does so unasked. They are
// not requested with madvise by default, whose synchronous compaction cost more than the fewer TLB
// misses saved where rows are read in order (measured); an array read at random rows (the
// row-major codes, gathered in a shuffled row order) asks for them: there each row costs a page
// walk otherwise, and huge pages halve the histogram pass (measured).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace quorvel {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

template <class T, bool kHuge = false>
struct ScratchAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = ScratchAllocator<U, kHuge>;
  };

  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U, kHuge>&) noexcept {}

  static std::size_t rounded(std::size_t bytes) {
    return bytes >= kHugePage ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
  }

  T* allocate(std::size_t n) {
    const std::size_t bytes = rounded(n * sizeof(T));
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes, std::align_val_t{64}));
    // Mapped one huge page larger and trimmed to a 2 MiB boundary.
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > base) munmap(raw, aligned - base);
    const std::uintptr_t tail = base + bytes + kHugePage - (aligned + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    // Only a request: where the system declines, the pages are ordinary ones.
    if constexpr (kHuge) (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = rounded(n * sizeof(T));
    if (bytes < kHugePage) {
      ::operator delete(p, bytes, std::align_val_t{64});
      return;
    }
    munmap(p, bytes);
  }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const ScratchAllocator<U, kHuge>&) const noexcept {
    return true;
  }
};

// For arrays read at random rows.
template <class T>
using HugePageAllocator = ScratchAllocator<T, true>;

}  // namespace quorvel
