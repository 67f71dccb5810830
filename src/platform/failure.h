#pragma once
// Internal failures: a violated invariant inside quorvel's own code (an index out of range,
// a NaN where an order is needed). They are thrown as InternalFailure, travel back across the
// worker pool to the calling thread, and the binding layer reports them and raises the
// module's BaseException-derived failure type. Never used for bad user input.
#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quorvel {

class InternalFailure : public std::exception {
 public:
  InternalFailure(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current());

[[noreturn]] void fail_index(std::size_t index, std::size_t len,
                             std::source_location where = std::source_location::current());

// Checked element access for indices that come from data (row ids, node ids, codes): an index
// out of range is an internal failure, never undefined behaviour.
template <class Container>
inline decltype(auto) at(Container& c, std::size_t i,
                         std::source_location where = std::source_location::current()) {
  if (i >= c.size()) fail_index(i, c.size(), where);
  return c[i];
}

inline void check(bool condition, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  if (!condition) fail(message, where);
}

}  // namespace quorvel
