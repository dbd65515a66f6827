// ASSERT_OK(r) / EXPECT_OK(r): `r` is a std::expected that must hold a value; on failure the
// message names the expression and gives the error's own text, so a failing test says why:
//
//   ASSERT_OK(conn.exec(sql)) << sql;
//
// The text is the error's display() where it has one (the project's error records), otherwise
// the free display(e) of an error enum, text(), a string error, or a `message` field.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <expected>
#include <string>
#include <string_view>

namespace kestrin::test {

template <class E>
std::string error_text(const E& e) {
  if constexpr (requires {
                  { e.display() } -> std::convertible_to<std::string_view>;
                }) {
    return std::string(std::string_view(e.display()));
  } else if constexpr (requires {
                         { display(e) } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(std::string_view(display(e)));
  } else if constexpr (requires {
                         { e.text() } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(std::string_view(e.text()));
  } else if constexpr (std::convertible_to<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else if constexpr (requires {
                         { e.message } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(std::string_view(e.message));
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
