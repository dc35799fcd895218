// A small stand-in for std::expected, used only where the standard library
// lacks it: clang 14 cannot compile libstdc++ 12's <expected>, and the
// libFuzzer build needs clang. It covers what this code base uses: value or
// error construction, has_value/operator bool, *, ->, value(), error(),
// value_or, and the void specialisation. GCC builds never include it.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <typename E>
class unexpected {
 public:
  template <typename G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected>)
  constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
template <typename E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

class bad_expected_access_base : public exception {
 public:
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};
template <typename E>
class bad_expected_access : public bad_expected_access_base {};

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires is_default_constructible_v<T>
      : v_(in_place_index<0>) {}
  template <typename U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  constexpr expected(const unexpected<G>& e) : v_(in_place_index<1>, e.error()) {}
  template <typename G>
  constexpr expected(unexpected<G>&& e) : v_(in_place_index<1>, std::move(e).error()) {}
  template <typename... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <typename... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : v_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& operator*() & noexcept { return *get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return get_if<0>(&v_); }

  constexpr T& value() & {
    check();
    return **this;
  }
  constexpr const T& value() const& {
    check();
    return **this;
  }
  constexpr T&& value() && {
    check();
    return std::move(**this);
  }
  template <typename U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }

  constexpr E& error() & noexcept { return *get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&v_)); }

 private:
  void check() const {
    if (!has_value()) throw bad_expected_access<E>();
  }
  variant<T, E> v_;
};

template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <typename G>
  constexpr expected(const unexpected<G>& e) : err_(in_place_index<1>, e.error()) {}
  template <typename G>
  constexpr expected(unexpected<G>&& e) : err_(in_place_index<1>, std::move(e).error()) {}
  template <typename... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : err_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return err_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>();
  }

  constexpr E& error() & noexcept { return *get_if<1>(&err_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&err_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&err_)); }

 private:
  variant<monostate, E> err_;
};

}  // namespace std
