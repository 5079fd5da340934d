#pragma once
// ErrorOr<T>: the value-or-error result of the storage layer and of the hash
// and registry helpers. It holds either a T (success: error() is the empty
// code, number 0 of the system category) or a std::error_code (failure: no T).
//
//   ErrorOr<size_t> n = reader.read(buf, len);
//   if (!n.has_value()) return n.error();
//   use(n.value());
//
// value(), operator* and operator-> on a failure end the process in every
// build, writing the code's category, number and message to standard error:
// a caller that forgot to test has_value() is a bug of ours, and going on
// would read a T that was never constructed. The class is [[nodiscard]]: a
// result that nobody looks at is a failure nobody handles.
// Move-only T makes ErrorOr<T> move-only. No operation throws beyond what T's
// constructors throw.

#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/errors.h"
#include "common/fatal_error.h"

namespace virel {

template <typename T>
class [[nodiscard]] ErrorOr {
public:
  using value_type = T;

  ErrorOr(const T& value) : has_value_(true) { new (&value_) T(value); }
  ErrorOr(T&& value) : has_value_(true) { new (&value_) T(std::move(value)); }
  // Converting success from anything T can be built from (an owning pointer
  // to a derived class, a string literal, ...), but never from an error code
  // enum: those go to the failure constructor below.
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, ErrorOr> &&
                                        !std::is_same_v<std::decay_t<U>, std::error_code> &&
                                        !std::is_error_code_enum_v<std::decay_t<U>>>>
  ErrorOr(U&& value) : has_value_(true) {
    new (&value_) T(std::forward<U>(value));
  }

  // Failure. A failure never reads as success: an empty code given here
  // (a caller's bug) is kept as VR_INTERNAL_ERROR.
  ErrorOr(std::error_code error) : has_value_(false), error_(error ? error : make_error_code(VR_INTERNAL_ERROR)) {}
  template <typename E, typename = std::enable_if_t<std::is_error_code_enum_v<E>>>
  ErrorOr(E error) : ErrorOr(std::error_code(error)) {}

  ErrorOr(const ErrorOr& other) : has_value_(other.has_value_), error_(other.error_) {
    if (has_value_) new (&value_) T(other.value_);
  }
  ErrorOr(ErrorOr&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : has_value_(other.has_value_), error_(other.error_) {
    if (has_value_) new (&value_) T(std::move(other.value_));
  }
  ErrorOr& operator=(const ErrorOr& other) {
    if (this != &other) {
      ErrorOr copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ErrorOr& operator=(ErrorOr&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      reset();
      if (other.has_value_) new (&value_) T(std::move(other.value_));
      has_value_ = other.has_value_;
      error_ = other.error_;
    }
    return *this;
  }
  ~ErrorOr() { reset(); }

  bool has_value() const noexcept { return has_value_; }
  [[nodiscard]] std::error_code error() const noexcept { return error_; }

  T& value() & {
    require_value();
    return value_;
  }
  const T& value() const& {
    require_value();
    return value_;
  }
  T&& value() && {
    require_value();
    return std::move(value_);
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

private:
  void require_value() const noexcept {
    if (!has_value_) [[unlikely]]
      abort_on_error("ErrorOr::value() on an error", error_);
  }
  void reset() noexcept {
    if (has_value_) value_.~T();
    has_value_ = false;
  }

  // The value is constructed only on success.
  union {
    T value_;
  };
  bool has_value_;
  std::error_code error_;
};

} // namespace virel
