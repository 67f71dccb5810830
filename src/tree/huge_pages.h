#pragma once
// An allocator for the large arrays the histogram kernels walk (per-row entries, chunk sums):
// blocks of 2 MiB or more are aligned to 2 MiB and offered to the kernel as huge pages, so
// scattered rows cost fewer TLB misses and a fresh buffer fewer page faults. Smaller blocks are
// ordinary cache-line aligned ones.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorvel {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  static std::size_t alignment(std::size_t bytes) { return bytes >= kHugePage ? kHugePage : 64; }
  static std::size_t rounded(std::size_t bytes) {
    return bytes >= kHugePage ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
  }

  T* allocate(std::size_t n) {
    const std::size_t bytes = rounded(n * sizeof(T));
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes, std::align_val_t{64}));
    // Straight from the system, so a freed block goes back at once instead of staying resident
    // in the heap; mapped one huge page larger and trimmed to a 2 MiB boundary.
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > base) munmap(raw, aligned - base);
    const std::uintptr_t tail = base + bytes + kHugePage - (aligned + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    // Only advice: without huge pages the block works the same.
    (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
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
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorvel
