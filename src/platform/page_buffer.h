#pragma once
// Large scratch buffers taken straight from the operating system, and pages handed back early.
// A heap keeps freed blocks for reuse, so a pass that needs hundreds of MB for a moment would
// leave them resident for the rest of the fit; these buffers return their pages on release.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace quorvel {

// Maps `bytes` of zero-filled memory (pages are touched lazily); throws std::bad_alloc on
// failure. unmap_pages takes the same size back; both accept 0 bytes.
void* map_pages(std::size_t bytes);
void unmap_pages(void* p, std::size_t bytes) noexcept;

// Hands back the whole pages inside the u16 array [p, p + n) that hold only zeros; they still
// read as zeros. Returns the number of bytes given back.
std::size_t release_zero_pages(std::uint16_t* p, std::size_t n) noexcept;

// n elements of a trivial type in pages of their own, zero-filled.
template <class T>
class PageBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t n) : data_(static_cast<T*>(map_pages(n * sizeof(T)))), n_(n) {}
  PageBuffer(PageBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
      unmap_pages(data_, n_ * sizeof(T));
      data_ = std::exchange(o.data_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { unmap_pages(data_, n_ * sizeof(T)); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return n_; }

 private:
  T* data_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace quorvel
