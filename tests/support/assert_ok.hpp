// ASSERT_OK(r) / EXPECT_OK(r): `r` is a std::expected that must hold a value; on failure the
// message names the expression and gives the error's own text, so a failing test says why:
//
//   ASSERT_OK(conn.exec(sql)) << sql;
//
// The text is the error's display() where it has one (the project's error records), otherwise
// the free display(e) of an error enum, text(), a string error, a `message` field, or the
// message() of a std::error_code.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <expected>
#include <string>
#include <string_view>

namespace kestrin::test {

template <class T>
concept Text = std::convertible_to<T, std::string_view>;
template <class E>
concept HasDisplay = requires(const E& e) {
  e.display();
};
template <class E>
concept HasFreeDisplay = requires(const E& e) {
  display(e);
};
template <class E>
concept HasText = requires(const E& e) {
  e.text();
};
template <class E>
concept HasMessageField = requires(const E& e) {
  e.message;
};
template <class E>
concept HasMessageCall = requires(const E& e) {
  e.message();
};

template <class E>
std::string error_text(const E& e) {
  if constexpr (HasDisplay<E>) {
    return std::string(std::string_view(e.display()));
  } else if constexpr (HasFreeDisplay<E>) {
    return std::string(std::string_view(display(e)));
  } else if constexpr (HasText<E>) {
    return std::string(std::string_view(e.text()));
  } else if constexpr (Text<const E&>) {
    return std::string(std::string_view(e));
  } else if constexpr (HasMessageField<E>) {
    return std::string(std::string_view(e.message));
  } else if constexpr (HasMessageCall<E>) {
    return std::string(std::string_view(e.message()));
  } else {
    static_assert(sizeof(E) == 0, "this error type has no text to print");
  }
}

template <class T, class E>
::testing::AssertionResult holds_value(const char* expr, const std::expected<T, E>& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << error_text(r.error());
}

}  // namespace kestrin::test

#define ASSERT_OK(r) ASSERT_PRED_FORMAT1(::kestrin::test::holds_value, r)
#define EXPECT_OK(r) EXPECT_PRED_FORMAT1(::kestrin::test::holds_value, r)
