/*
 * Wraps anonymous private mappings and gives all-zero pages inside an array back to the system,
 * scanning page by page and joining neighbours into one call.
 */
#include "platform/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quorvel {

namespace {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long s = sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
  }();
  return size;
}

// ORs everything together without an early exit, eight bytes at a time and then the tail; memcpy
// avoids any alignment demand.
bool all_zero(const unsigned char* p, std::size_t bytes) noexcept {
  std::uint64_t any = 0;
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (std::size_t i = bytes & ~std::size_t{7}; i < bytes; ++i) any |= p[i];
  return any == 0;
}

}  // namespace

void* map_pages(std::size_t bytes) {
  // mmap rejects a zero length, so an empty request yields null, which unmap_pages ignores.
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
  if (p != nullptr && bytes != 0) munmap(p, bytes);
}

std::size_t release_zero_pages(std::uint16_t* p, std::size_t n) noexcept {
  const std::size_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = begin + n * sizeof(std::uint16_t);
  // Rounds inward so that bytes outside the array are never dropped: with 4096-byte pages,
  // addresses 5000 to 20000 leave 8192 to 16384. An array without a whole page skips the loop.
  std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = end / page * page;
  std::size_t released = 0;
  // Runs of zero pages go back in one call each. The memory is private and anonymous (heap or
  // mapping), so a page given back reads as zeros when touched again.
  while (first < last) {
    std::uintptr_t run = first;
    while (run < last && all_zero(reinterpret_cast<const unsigned char*>(run), page)) run += page;
    if (run > first) {
      // A refused call leaves the data as it was and is simply not counted.
      if (madvise(reinterpret_cast<void*>(first), run - first, MADV_DONTNEED) == 0) released += run - first;
      first = run;
    } else {
      first += page;
    }
  }
  return released;
}

}  // namespace quorvel
