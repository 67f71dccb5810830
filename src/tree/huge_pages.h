#pragma once
// An allocator for the large arrays the histogram kernels walk (per-row entries, chunk sums):
// blocks of 2 MiB or more are aligned to 2 MiB and offered to the kernel as huge pages, so
// scattered rows cost fewer TLB misses and a fresh buffer fewer page faults. Smaller blocks are
// ordinary cache-line aligned ones.
#include <sys/mman.h>

#include <cstddef>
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
    void* p = ::operator new(bytes, std::align_val_t{alignment(bytes)});
    // Only advice: without huge pages the block works the same.
    if (bytes >= kHugePage) (void)madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = rounded(n * sizeof(T));
    ::operator delete(p, bytes, std::align_val_t{alignment(bytes)});
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorvel
