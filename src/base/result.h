// Result<T, E>: the value of an operation that can fail in an expected way.
//
// Expected failures are values, not exceptions. A Result holds either a T or an E (by default
// a message text). Callers test ok() before value(); reading the wrong side is a broken
// invariant and throws (see check.h).
//
//   Result<int> parse_port(std::string_view s);
//   ZO_TRY(auto port, parse_port(text));        // returns the error upwards on failure
//   ZO_RETURN_IF_ERROR(write_file(path, data)); // for Result<void, E>
//   ZO_TRY_WITH(auto text, read_file(path), [&](const std::string& e) { return path + ": " + e; });
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/check.h"

namespace zo::base {

// Wraps an error so that Result's constructor can tell it from a value of the same type.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class U>
  requires std::is_constructible_v<E, U&&> Result(Err<U> e)
      : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    ZO_CHECK(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    ZO_CHECK(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    ZO_CHECK(ok());
    return std::get<0>(std::move(v_));
  }
  const E& error() const& {
    ZO_CHECK(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    ZO_CHECK(!ok());
    return std::get<1>(std::move(v_));
  }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class U>
  requires std::is_constructible_v<E, U&&> Result(Err<U> e) : error_(E(std::move(e.error))), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    ZO_CHECK(!ok());
    return error_;
  }
  E&& error() && {
    ZO_CHECK(!ok());
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void, std::string>;

}  // namespace zo::base

#define ZO_RESULT_CONCAT_INNER(a, b) a##b
#define ZO_RESULT_CONCAT(a, b) ZO_RESULT_CONCAT_INNER(a, b)

// ZO_TRY(decl, expr): evaluates expr (a Result); on error returns the error from the enclosing
// function (whose return type must accept zo::base::Err<E>), else binds the value to decl.
#define ZO_TRY(decl, expr) ZO_TRY_IMPL(ZO_RESULT_CONCAT(zo_try_, __LINE__), decl, expr)
#define ZO_TRY_IMPL(tmp, decl, expr)                             \
  auto tmp = (expr);                                             \
  if (!tmp.ok()) return ::zo::base::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()

// ZO_RETURN_IF_ERROR(expr): for Results whose value is not needed.
#define ZO_RETURN_IF_ERROR(expr)                                           \
  do {                                                                     \
    auto zo_rie_ = (expr);                                                 \
    if (!zo_rie_.ok()) return ::zo::base::err(std::move(zo_rie_).error()); \
  } while (0)

// ZO_TRY_WITH(decl, expr, wrap...): as ZO_TRY, but on error returns wrap(error), for callers
// that add context or turn the error into their own kind. `wrap` is any callable taking the
// error (an rvalue); it is only evaluated on the error path.
#define ZO_TRY_WITH(decl, expr, ...) ZO_TRY_WITH_IMPL(ZO_RESULT_CONCAT(zo_try_, __LINE__), decl, expr, __VA_ARGS__)
#define ZO_TRY_WITH_IMPL(tmp, decl, expr, ...)                                  \
  auto tmp = (expr);                                                            \
  if (!tmp.ok()) return ::zo::base::err((__VA_ARGS__)(std::move(tmp).error())); \
  decl = std::move(tmp).value()

// ZO_RETURN_IF_ERROR_WITH(expr, wrap...): as ZO_RETURN_IF_ERROR, returning wrap(error).
#define ZO_RETURN_IF_ERROR_WITH(expr, ...)                                                \
  do {                                                                                    \
    auto zo_rie_ = (expr);                                                                \
    if (!zo_rie_.ok()) return ::zo::base::err((__VA_ARGS__)(std::move(zo_rie_).error())); \
  } while (0)
