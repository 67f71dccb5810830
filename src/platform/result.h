/*
 * Carries the outcome of a fallible call, a value or an Error, in the return type. A function
 * returns either one plainly through the implicit constructors; the caller asks ok() first and
 * then reads value() or error(), each of which checks that it fits the state. QV_TRY shortens this
 * for callers that just pass the error on.
 */
#pragma once
// Fallible operations return Result<T>: a value or an Error naming the Python exception type
// and its message. Errors become Python exceptions only at the binding layer's entry wrapper.
#include <string>
#include <utility>
#include <variant>

#include "platform/failure.h"

namespace quorvel {

enum class ErrorKind { TypeError, ValueError, RuntimeError, OSError, OverflowError };

struct Error {
  ErrorKind kind;
  std::string message;

  static Error type(std::string m) { return {ErrorKind::TypeError, std::move(m)}; }
  static Error value(std::string m) { return {ErrorKind::ValueError, std::move(m)}; }
  static Error runtime(std::string m) { return {ErrorKind::RuntimeError, std::move(m)}; }
  static Error os(std::string m) { return {ErrorKind::OSError, std::move(m)}; }
  static Error overflow(std::string m) { return {ErrorKind::OverflowError, std::move(m)}; }
  bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Building by index rather than by type ties success to alternative 0, which is what ok() tests.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { check(ok(), "Result::value on an error"); return std::get<0>(v_); }
  const T& value() const& { check(ok(), "Result::value on an error"); return std::get<0>(v_); }
  // Lets the value be moved out but keeps index 0, so ok() stays true afterwards. The reference
  // points into this Result and must be used before the Result is destroyed.
  T&& value() && { check(ok(), "Result::value on an error"); return std::get<0>(std::move(v_)); }
  const Error& error() const& { check(!ok(), "Result::error on a value"); return std::get<1>(v_); }
  Error&& error() && { check(!ok(), "Result::error on a value"); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// A variant cannot hold void, so a flag records the outcome here, and returning {} means success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}
  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const Error& error() const& { check(!ok_, "Result::error on a value"); return error_; }
  Error&& error() && { check(!ok_, "Result::error on a value"); return std::move(error_); }

 private:
  // Its kind reads TypeError on success too, so the outcome must be taken from ok_.
  Error error_{};
  bool ok_ = true;
};

// Propagates an error out of the enclosing function returning a Result.
#define QV_TRY(expr)                                   \
  do {                                                 \
    auto qv_try_result_ = (expr);                      \
    if (!qv_try_result_.ok()) return std::move(qv_try_result_).error(); \
  } while (0)

}  // namespace quorvel
