// Small result type: a value or an error, never an exception across modules.
#pragma once

#include <cassert>
#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelvarix {

template <class E>
struct Err {
  E error;
};

template <class E>
Err(E) -> Err<E>;

// An error with a display text (`text()`) becomes that text where a Result
// carries text errors, so PX_TRY and PX_ASSIGN pass core errors up through
// the layers that answer the page with texts.
template <class F>
concept HasErrorText = requires(const F& f) {
  { f.text() } -> std::convertible_to<std::string>;
};

template <class F, class E>
concept ErrorConvertsTo = std::is_convertible_v<F, E> || (std::is_same_v<E, std::string> && HasErrorText<F>);

template <class E, class F>
E convert_error(F&& f) {
  if constexpr (std::is_convertible_v<F, E>) {
    return E(std::forward<F>(f));
  } else {
    return f.text();
  }
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class F>
    requires ErrorConvertsTo<F, E>
  Result(Err<F> err) : v_(std::in_place_index<1>, convert_error<E>(std::move(err.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
    requires ErrorConvertsTo<F, E>
  Result(Err<F> err) : err_(convert_error<E>(std::move(err.error))), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }

  E& error() & { assert(!ok_); return err_; }
  const E& error() const& { assert(!ok_); return err_; }
  E&& error() && { assert(!ok_); return std::move(err_); }

 private:
  E err_{};
  bool ok_ = true;
};

}  // namespace pelvarix

#define PX_CONCAT_INNER(a, b) a##b
#define PX_CONCAT(a, b) PX_CONCAT_INNER(a, b)

// Evaluates an expression yielding a Result; on failure returns its error
// from the enclosing function.
#define PX_TRY(expr) PX_TRY_IMPL(PX_CONCAT(px_try_, __COUNTER__), expr)
#define PX_TRY_IMPL(tmp, expr)                                   \
  do {                                                           \
    auto tmp = (expr);                                           \
    if (!tmp.ok()) return ::pelvarix::Err{std::move(tmp).error()}; \
  } while (0)

// Declares `lhs` from the value of a Result, or returns its error.
#define PX_ASSIGN(lhs, expr) PX_ASSIGN_IMPL(PX_CONCAT(px_assign_, __COUNTER__), lhs, expr)
#define PX_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return ::pelvarix::Err{std::move(tmp).error()}; \
  lhs = std::move(tmp).value()
